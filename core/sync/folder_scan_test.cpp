#include "core/sync/folder_scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "core/files.hpp"
#include "core/sync/folder_list.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(IgnoreRules, NamesAndFolders) {
  struct Case {
    const char* name;
    bool ignored;
  } names[] = {
      {".DS_Store", true},
      {"Thumbs.db", true},
      {"desktop.ini", true},
      {"ehthumbs.db", true},
      {".veldrune-tmp-abc", true},
      {"~$report.docx", true},
      {".~lock.a.odt#", true},
      {"._photo.jpg", true},
      {"film.TMP", true},
      {"get.CrDownload", true},
      {"x.part", true},
      {"x.partial", true},
      {"y.download", true},
      {".ds_store", false},
      {"report.docx", false},
      {".git", false},
      {"tmp", false},
      {"a.tmpx", false},
  };
  for (const auto& c : names) EXPECT_EQ(is_ignored_name(c.name), c.ignored) << c.name;
  EXPECT_TRUE(is_ignored_folder_name(".git"));
  EXPECT_TRUE(is_ignored_folder_name("node_modules"));
  EXPECT_FALSE(is_ignored_folder_name(".GIT")) << "exact and case-sensitive";
  EXPECT_FALSE(is_ignored_folder_name("cache.tmp"));
}

// Every path a peer sends goes through one test before anything touches the disk.
TEST(IgnoreRules, PeerPathsMustBeSafeAndSyncable) {
  struct Case {
    std::string path;
    bool folder;
    bool ok;
  } cases[] = {
      {"a/b.txt", false, true},
      {".git", false, true},  // a file named .git is synced
      {"cache.tmp", true, true},
      {"../x", false, false},
      {"/abs", false, false},
      {"a//b", false, false},
      {"a/", false, false},
      {"a/./b", false, false},
      {".git/hooks/post-commit", false, false},
      {"src/.git/config", false, false},
      {".git", true, false},
      {"a/node_modules/x.js", false, false},
      {".veldrune-tmp-0123456789ab", false, false},
      {"a/x.crdownload", false, false},
      {"a\\b", false, false},
      {"c:x", false, false},
      {std::string("a\0b", 3), false, false},
      {"bad\xff", false, false},
      {"bad\xc3", false, false},
      {std::string(4097, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_syncable_path(c.path, c.folder), c.ok) << c.path << (c.folder ? " (folder)" : "");
  }
}

// A synced folder on disk with its index, passes run against a clock the test steps.
class WatchPassTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root()); }

  fs::path root() const { return dir.path() / "Photos"; }
  WatchPassInput input() {
    WatchPassInput in;
    in.path = root().string();
    in.node_id = "me";
    in.place = {dir.path() / "Sync", "f1", "Photos",
                [this](const std::string& line) { lines.push_back(line); }};
    in.steady_clock = [this] { return clock; };
    return in;
  }
  WatchPassResult pass() { return watch_pass(index, input()); }
  void step(std::chrono::milliseconds by) { clock += by; }

  // A file whose time lies `age` in the past (negative: in the future).
  void write(const std::string& relative, const std::string& text, std::chrono::seconds age = 10s) {
    const fs::path file = root() / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    set_age(relative, age);
  }
  void set_age(const std::string& relative, std::chrono::seconds age) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= age.count();
    const timespec times[2] = {now, now};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  bool live(const std::string& path) {
    auto it = index.files.find(path);
    return it != index.files.end() && !it->second.d;
  }

  TempDir dir;
  FolderIndex index;
  SteadyTime clock = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
};

TEST_F(WatchPassTest, RecordsSettledFilesAndFoldersAndSavesOnce) {
  write("a/b/c.txt", "hello");
  write(".DS_Store", "junk");
  write(".git/config", "x");
  const std::int64_t gen = index.gen;
  auto result = pass();
  EXPECT_TRUE(result.changed);
  EXPECT_FALSE(result.again_after);
  EXPECT_TRUE(index.files.at("a").dir);
  EXPECT_TRUE(index.files.at("a/b").dir);
  EXPECT_EQ(index.files.at("a/b/c.txt").s, 5);
  EXPECT_EQ(index.files.at("a/b/c.txt").o, "me");
  EXPECT_EQ(index.files.size(), 3u) << "ignored names and folders are not recorded";
  EXPECT_GT(index.gen, gen);
  EXPECT_FALSE(index.dirty);
  EXPECT_TRUE(fs::exists(index_json_path(dir.path() / "Sync", "f1")));
  EXPECT_TRUE(index.root_known);

  // Another pass over the same disk changes nothing.
  const std::int64_t settled_gen = index.gen;
  EXPECT_FALSE(pass().changed);
  EXPECT_EQ(index.gen, settled_gen);
}

// A change is any change since the index was made: size, time, change time or inode. Each is
// recorded as a version made from the one before.
TEST_F(WatchPassTest, EveryChangeOfAFileIsANewVersion) {
  write("f.txt", "aaaa", 20s);
  ASSERT_TRUE(pass().changed);
  auto moved_time = [&](std::int64_t by) {
    const std::int64_t m = index.files.at("f.txt").m + by;
    const timespec t{m / 1'000'000'000, m % 1'000'000'000};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "f.txt").c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"a touch that moves the time by 0.9 s", [&] { moved_time(900'000'000); }},
      {"the same size written again, its time kept",
       [&] {
         const std::int64_t m = index.files.at("f.txt").m;
         std::ofstream(root() / "f.txt") << "bbbb";
         moved_time(0);
         ASSERT_EQ(index.files.at("f.txt").m, m);
       }},
      {"a copy restored with a time an hour older",
       [&] {
         std::ofstream(root() / "f.txt") << "restored";
         set_age("f.txt", 3600s);
       }},
      {"another file put in its place, same size and time",
       [&] {
         const std::int64_t m = index.files.at("f.txt").m;
         std::ofstream(root() / "g.txt") << "restored";
         fs::rename(root() / "g.txt", root() / "f.txt");
         moved_time(0);
         ASSERT_EQ(index.files.at("f.txt").m, m);
       }},
  };
  for (const Case& c : cases) {
    const IndexEntry before = index.files.at("f.txt");
    c.change();
    struct stat st {};
    ASSERT_EQ(::stat((root() / "f.txt").c_str(), &st), 0);
    EXPECT_TRUE(pass().changed) << c.what;
    const IndexEntry after = index.files.at("f.txt");
    EXPECT_EQ(after.m, modified_ns100(st)) << c.what;
    EXPECT_EQ(after.s, st.st_size) << c.what;
    EXPECT_EQ(after.b, before.m) << c.what;
    EXPECT_EQ(index.stamps.at("f.txt"), disk_stamp(st)) << c.what;
  }
}

TEST_F(WatchPassTest, YoungAndFutureFilesSettleAfterTheUsualWaitThenStopAsking) {
  write("new.txt", "fresh", 0s);
  write("future.txt", "later", -3600s);
  auto first = pass();
  EXPECT_FALSE(live("new.txt"));
  EXPECT_FALSE(live("future.txt"));
  ASSERT_TRUE(first.again_after);
  EXPECT_LE(*first.again_after, 1500ms) << "when the young file will be 1.5 s old";

  step(1600ms);
  auto second = pass();
  EXPECT_TRUE(live("new.txt"));
  EXPECT_TRUE(live("future.txt")) << "unchanged for 1.5 s: settled although dated ahead";
  EXPECT_TRUE(second.changed);
  step(2000ms);
  auto third = pass();
  EXPECT_FALSE(third.changed);
  EXPECT_FALSE(third.again_after) << "a recorded file dated ahead asks for no more passes";
}

// A file that keeps growing is looked at again when its last write will be 1.5 s old, never
// later: once the writing stops, it is recorded at the first look after that.
TEST_F(WatchPassTest, AGrowingFileIsLookedAtAgainAsSoonAsItCanSettle) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "more ";
    write("busy.log", text, 0s);
    auto result = pass();
    EXPECT_FALSE(live("busy.log"));
    ASSERT_TRUE(result.again_after);
    EXPECT_GE(*result.again_after, 1000ms);
    EXPECT_LE(*result.again_after, 1500ms);
  }
  set_age("busy.log", 2s);  // the last write, 2 s later
  EXPECT_TRUE(pass().changed);
  EXPECT_EQ(index.files.at("busy.log").s, static_cast<std::int64_t>(text.size()));
}

// Temporary files of ours that no transfer under way writes were left by one that ended
// unfinished: the next pass removes them, and nothing else of that kind.
TEST_F(WatchPassTest, StaleTemporaryFilesOfOursAreRemoved) {
  write(".veldrune-tmp-0123456789ab", "left by a killed engine");
  write("sub/.veldrune-tmp-00000000ffff", "another");
  write(".veldrune-tmp-abcdefabcdef", "being received");
  write(".veldrune-tmp-short", "not one of ours");
  write(".veldrune-tmp-ABCDEF012345", "not one of ours either");
  fs::create_directories(root() / ".veldrune-tmp-aaaaaaaaaaaa");
  index.receiving.insert(".veldrune-tmp-abcdefabcdef");
  pass();
  EXPECT_FALSE(fs::exists(root() / ".veldrune-tmp-0123456789ab"));
  EXPECT_FALSE(fs::exists(root() / "sub/.veldrune-tmp-00000000ffff"));
  for (const char* kept : {".veldrune-tmp-abcdefabcdef", ".veldrune-tmp-short",
                           ".veldrune-tmp-ABCDEF012345", ".veldrune-tmp-aaaaaaaaaaaa"}) {
    EXPECT_TRUE(fs::exists(root() / kept)) << kept;
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Photos] removed 2 unfinished transfer(s)"),
            lines.end());
  EXPECT_FALSE(index.files.contains(".veldrune-tmp-0123456789ab")) << "never indexed";
}

TEST_F(WatchPassTest, ADeletionIsRecordedOnlyWhenTwoPassesApartFindItGone) {
  write("keep.txt", "k");
  write("gone.txt", "g");
  write("back.txt", "b");
  write("old/inner.txt", "i");
  ASSERT_TRUE(pass().changed);
  fs::remove(root() / "gone.txt");
  fs::remove(root() / "back.txt");
  fs::remove_all(root() / "old");
  const std::int64_t gen = index.gen;
  auto first = pass();
  EXPECT_FALSE(first.changed);
  EXPECT_EQ(first.again_after, 1500ms);
  EXPECT_EQ(index.gen, gen);
  const std::int64_t first_seen = index.missing_since.at("gone.txt").at;

  write("back.txt", "b");  // the same name again: a new file, found at once
  step(1000ms);
  pass();
  EXPECT_FALSE(index.files.at("gone.txt").d) << "too soon";
  step(600ms);
  auto second = pass();
  EXPECT_TRUE(second.changed);
  const IndexEntry& gone = index.files.at("gone.txt");
  EXPECT_TRUE(gone.d);
  EXPECT_FALSE(gone.dir);
  EXPECT_EQ(gone.m, first_seen) << "dated by the pass that first missed it";
  EXPECT_TRUE(index.files.at("old").d && index.files.at("old").dir);
  EXPECT_TRUE(index.files.at("old/inner.txt").d);
  EXPECT_TRUE(live("back.txt")) << "came back before the second look";
  EXPECT_TRUE(index.missing_since.empty());
}

TEST_F(WatchPassTest, AnEmptiedOrForeignFolderDeletesNothing) {
  write("a.txt", "a");
  write("b/c.txt", "c");
  ASSERT_TRUE(pass().changed);
  const auto files = index.files;

  // The same path, another folder (the old one still exists, so its inode is not reused).
  fs::rename(root(), dir.path() / "away");
  fs::create_directories(root());
  for (int i = 0; i < 2; ++i, step(2000ms)) EXPECT_FALSE(pass().changed);
  EXPECT_EQ(index.files, files);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "[Photos] This is not the folder that was synced (a drive or share that is not "
            "there?); not treating that as deleting 3 item(s).");

  // Accept the new folder as the synced one, then empty it: the empty-folder rule holds.
  index.root = *root_inode(root().string());
  for (int i = 0; i < 2; ++i, step(2000ms)) EXPECT_FALSE(pass().changed);
  EXPECT_EQ(index.files, files);
  EXPECT_EQ(lines.back(),
            "[Photos] The folder is empty; not treating that as deleting 3 item(s). Delete them on "
            "another computer to remove them everywhere.");
}

TEST_F(WatchPassTest, AReplacementHoldingEverythingIsAdopted) {
  write("a.txt", "a");
  ASSERT_TRUE(pass().changed);
  const std::uint64_t old_root = index.root;
  const fs::path copy = dir.path() / "copy";
  fs::create_directories(copy);
  fs::copy_file(root() / "a.txt", copy / "a.txt");
  fs::remove_all(root());
  fs::rename(copy, root());
  pass();
  EXPECT_EQ(lines.back(),
            "[Photos] The folder was replaced by one holding everything it had; syncing that one "
            "now.");
  EXPECT_NE(index.root, old_root);
  EXPECT_EQ(read_file(index_root_path(dir.path() / "Sync", "f1")).value_or(""),
            std::to_string(index.root));
}

TEST_F(WatchPassTest, KindChangesStartAfreshAndLinksAreNeverTouched) {
  write("x", "file");
  fs::create_directories(root() / "y");
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "secret") << "s";
  fs::create_directory_symlink(dir.path() / "elsewhere", root() / "link");
  ASSERT_TRUE(pass().changed);
  EXPECT_FALSE(index.files.contains("link"));
  EXPECT_FALSE(index.files.contains("link/secret"));

  fs::remove(root() / "x");
  fs::create_directories(root() / "x");
  fs::remove(root() / "y");
  write("y", "now a file");
  ASSERT_TRUE(pass().changed);
  EXPECT_TRUE(index.files.at("x").dir);
  EXPECT_EQ(index.files.at("x").b, 0);
  EXPECT_FALSE(index.files.at("y").dir);
  EXPECT_EQ(index.files.at("y").b, 0) << "the old entry was a folder";

  // An entry at a link's path stays as it is: the link is neither synced nor deleted.
  index.files["link"] = {"other", 0, 5, 0, false, true};
  index.files["link/secret"] = {"other", 1, 5, 0, false, false};
  for (int i = 0; i < 2; ++i, step(2000ms)) pass();
  EXPECT_TRUE(live("link"));
  EXPECT_TRUE(live("link/secret"));
}

}  // namespace
}  // namespace veldrune
