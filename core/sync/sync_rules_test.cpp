#include "core/sync/sync_rules.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t S = 1'000'000'000;  // one second in index units

IndexEntry file(std::int64_t m, std::int64_t s = 10, std::int64_t b = 0) {
  return {std::nullopt, s, m, b, false, false};
}
IndexEntry folder(std::int64_t m) { return {std::nullopt, 0, m, 0, false, true}; }
IndexEntry gone(std::int64_t m, bool dir = false) { return {std::nullopt, 0, m, 0, true, dir}; }

TEST(ShouldApply, TheDecisionTable) {
  const std::int64_t t = 1000 * S;
  struct Case {
    const char* what;
    std::optional<IndexEntry> local;
    IndexEntry remote;
    bool applies;
  } cases[] = {
      {"deletion of nothing", std::nullopt, gone(t), false},
      {"deletion of a deletion", gone(t), gone(t + 5 * S), false},
      {"newer deletion of a folder", folder(t), gone(t + 1, true), true},
      {"older deletion of a folder", folder(t), gone(t - 1, true), false},
      {"newer deletion of a file", file(t), gone(t + 1), true},
      {"older deletion of a file", file(t), gone(t - S), false},
      {"deletion older than the file's base", file(t, 10, t + 5 * S), gone(t + 2 * S), false},
      {"file made after that deletion", file(t + 9 * S, 10, t + 2 * S), gone(t + 2 * S), false},
      {"new folder", std::nullopt, folder(t), true},
      {"folder after a deletion", gone(t), folder(t + 1), true},
      {"folder before a deletion", gone(t), folder(t - 1), false},
      {"folder over a file", file(t), folder(t + 9 * S), false},
      {"new file", std::nullopt, file(t), true},
      {"file over a folder", folder(t), file(t + 9 * S), false},
      {"file after a known deletion", gone(t), file(t + S), true},
      {"file older than a known deletion", gone(t), file(t - 9 * S), false},
      {"file descending from the deletion", gone(t), file(t - 9 * S, 10, t + S / 2), true},
      {"1 s newer, larger", file(t), file(t + S, 11), true},
      {"2 s newer", file(t), file(t + 2 * S, 1), true},
      {"2 s older, larger", file(t), file(t - 2 * S, 99), false},
      {"1.4999999 s newer, smaller", file(t), file(t + 1'499'999'900, 9), false},
      // Of one size within 1.5 s: the later one to the 100 ns, so one side gives way.
      {"1 s newer, same size", file(t), file(t + S), true},
      {"100 ns older, same size", file(t + 100), file(t), false},
      {"the same size at the same time", file(t, 10, 5), file(t, 10, 7), false},
      // History before clocks: a version made from the other is the later one.
      {"made from the local version, dated an hour earlier (a restore)", file(t),
       file(t - 3600 * S, 10, t), true},
      {"the local version was made from it", file(t, 10, t + 9 * S), file(t + 9 * S), false},
      {"made from a version 1 s before the local one", file(t + S), file(t + 2 * S, 10, t), true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_apply(c.local, c.remote), c.applies) << c.what;
}

// Of two different versions of a file, exactly one side takes the other's: never both (each
// overwriting the other), never neither (both keeping different contents).
TEST(ShouldApply, OfTwoVersionsOfAFileExactlyOneSideTakesTheOther) {
  const std::int64_t t = 1000 * S;
  std::vector<IndexEntry> versions;
  for (std::int64_t s : {10, 11}) {
    for (std::int64_t m : {t, t + 100, t + S, t + 2 * S, t - 3600 * S}) {
      for (std::int64_t b : {std::int64_t{0}, t, t + S}) versions.push_back(file(m, s, b));
    }
  }
  for (const IndexEntry& l : versions) {
    for (const IndexEntry& r : versions) {
      // One size at one time is one version, unless one was made from the other (a change
      // that kept both, such as new permissions).
      const bool related = descends_from(l, r) != descends_from(r, l);
      const bool one_version = l.s == r.s && l.m == r.m && !related;
      const bool here = should_apply(l, r);
      const bool there = should_apply(r, l);
      if (one_version) {
        EXPECT_FALSE(here || there) << l.m << "/" << l.b << " " << r.m << "/" << r.b;
      } else {
        EXPECT_NE(here, there) << l.s << "/" << l.m << "/" << l.b << " vs " << r.s << "/" << r.m
                               << "/" << r.b;
      }
    }
  }
}

TEST(KeepBeforeReplacing, OwnVersionsNotBuiltOnAndAnyVersionReplacedByAnOlderOne) {
  const std::int64_t t = 1000 * S;
  auto mine = [](IndexEntry e) {
    e.o = "me";
    return e;
  };
  auto theirs = [](IndexEntry e) {
    e.o = "other";
    return e;
  };
  struct Case {
    const char* what;
    IndexEntry local, incoming;
    bool kept;
  } cases[] = {
      {"mine, replaced by a version made from it", mine(file(t)), theirs(file(t + S, 10, t)),
       false},
      {"mine, replaced by one made apart from it", mine(file(t)), theirs(file(t + S, 10, t - S)),
       true},
      {"another's, replaced by a newer one", theirs(file(t)), theirs(file(t + 5 * S)), false},
      {"another's, replaced by an older restored copy", theirs(file(t)),
       theirs(file(t - 3600 * S, 10, t)), true},
      {"a deletion record", gone(t), theirs(file(t + S)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_before_replacing(c.local, c.incoming, "me"), c.kept) << c.what;
  }
}

TEST(AdoptPeerBase, OnlySameFilesWithAnOlderLocalBase) {
  EXPECT_TRUE(adopt_peer_base(file(10 * S, 5, 0), file(10 * S, 5, 3 * S)));
  EXPECT_FALSE(adopt_peer_base(file(10 * S, 5, 0), file(10 * S + 100, 5, 3 * S)))
      << "within 1.5 s but not the same time: perhaps two edits";
  EXPECT_FALSE(adopt_peer_base(file(10 * S, 5, 3 * S), file(10 * S, 5, 3 * S)));
  EXPECT_FALSE(adopt_peer_base(file(10 * S, 5, 0), file(10 * S, 6, 3 * S)));
  EXPECT_FALSE(adopt_peer_base(file(10 * S, 5, 0), file(20 * S, 5, 3 * S)));
  EXPECT_FALSE(adopt_peer_base(gone(10 * S), file(10 * S, 0, 3 * S)));
}

TEST(WorkList, SafePathsOnlyFoldersFirstFolderDeletionsDeepestFirst) {
  const std::int64_t t = 100 * S;
  std::vector<std::pair<std::string, IndexEntry>> remote = {
      {"b/x.txt", file(t)},
      {"b", folder(t)},
      {"a/\xef\xbf\xbd", file(t)},
      {"a/\xf0\x9f\x98\x80", file(t)},
      {"old", gone(t, true)},
      {"old/inner/deep", gone(t, true)},
      {"old/inner", gone(t, true)},
      {"other", gone(t, true)},
      {"../escape", file(t)},
      {".git/hooks/post-commit", file(t)},
      {"a//b", file(t)},
      {"same", file(t)},
      {"tmp.part", file(t)},
  };
  std::map<std::string, IndexEntry> local = {
      {"same", file(t)},        {"old", folder(1)},
      {"old/inner", folder(1)}, {"old/inner/deep", folder(1)},
      {"other", folder(1)},
  };
  std::vector<std::string> paths;
  for (std::size_t i : work_list(remote, local)) paths.push_back(remote[i].first);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/\xf0\x9f\x98\x80", "a/\xef\xbf\xbd", "b", "b/x.txt",
                                             "old/inner/deep", "old/inner", "old", "other"}));
}

TEST(RefreshEntry, BringsTheIndexUpToTheDisk) {
  FolderIndex index;
  const std::int64_t gen = index.gen;
  EXPECT_EQ(refresh_entry(index, "x", {DiskState::nothing}, "me"), std::nullopt);
  EXPECT_EQ(index.gen, gen) << "nothing stored";

  const DiskStamp stamp{4, 50 * S, 50 * S, 7};
  auto made = refresh_entry(index, "x", {DiskState::file, stamp}, "me");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (IndexEntry{"me", 4, 50 * S, 0, false, false}));
  const std::int64_t after = index.gen;
  EXPECT_GT(after, gen);
  EXPECT_EQ(refresh_entry(index, "x", {DiskState::file, stamp}, "me"), made) << "unchanged";
  EXPECT_EQ(index.gen, after);

  // Any change of the stamp is a new version made here, even one that keeps the size and
  // moves the time by less than 1.5 s.
  for (const DiskStamp& changed_stamp :
       {DiskStamp{4, 50 * S + 100, 50 * S, 7}, DiskStamp{4, 50 * S, 51 * S, 7},
        DiskStamp{4, 50 * S, 50 * S, 8}}) {
    const IndexEntry before = index.files.at("x");
    auto changed = refresh_entry(index, "x", {DiskState::file, changed_stamp}, "me");
    EXPECT_EQ(changed->b, before.m);
    EXPECT_EQ(changed->m, changed_stamp.mtime);
    EXPECT_GT(index.gen, after);
  }
  // An entry of an index without stamps is compared by size and time, and learns its stamp.
  index.files["y"] = {"other", 4, 70 * S, 0, false, false};
  const std::int64_t before_y = index.gen;
  auto y = refresh_entry(index, "y", {DiskState::file, {4, 70 * S + S, 70 * S, 9}}, "me");
  EXPECT_EQ(y->o, "other");
  EXPECT_EQ(index.gen, before_y);
  EXPECT_EQ(index.stamps.at("y").inode, 9u);

  auto changed = refresh_entry(index, "x", {DiskState::file, {5, 60 * S, 60 * S, 8}}, "me");
  EXPECT_EQ(changed->s, 5);
  auto deleted = refresh_entry(index, "x", {DiskState::nothing}, "me");
  EXPECT_TRUE(deleted->d);
  EXPECT_FALSE(deleted->dir);
  EXPECT_EQ(refresh_entry(index, "x", {DiskState::unknown}, "me"), deleted);
  auto dir = refresh_entry(index, "x", {DiskState::folder}, "me");
  EXPECT_TRUE(dir->dir && !dir->d);
}

TEST(RetryDelay, DoublesFromTenToOneHundredSixtySeconds) {
  std::vector<std::chrono::seconds> delays;
  for (std::uint32_t failures = 1; failures <= 7; ++failures)
    delays.push_back(retry_delay(failures));
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{10s, 20s, 40s, 80s, 160s, 160s, 160s}));
}

}  // namespace
}  // namespace veldrune
