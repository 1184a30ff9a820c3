#include "core/sync/folder_index.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sync/folder_list.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(IndexTime, RoundsDownAndComparesWithinOneAndAHalfSeconds) {
  EXPECT_EQ(ns100({0, 150}), 100);
  EXPECT_EQ(ns100({-1, 999'999'850}), -200) << "-150 ns rounds towards minus infinity";
  EXPECT_EQ(ns100({1, 0}), 1'000'000'000);
  EXPECT_EQ(ns100({std::numeric_limits<std::time_t>::max(), 0}) % 100, 0) << "saturates";
  EXPECT_TRUE(same_time(0, 1'499'999'900));
  EXPECT_FALSE(same_time(0, 1'500'000'000));
  EXPECT_TRUE(same_time(1'499'999'900, 0));
  EXPECT_FALSE(same_time(kMax, -kMax)) << "an overflowing difference is not the same time";
  EXPECT_FALSE(base_matches(0, 0)) << "a base of 0 matches nothing";
  EXPECT_TRUE(base_matches(5'000'000'000, 6'000'000'000));
}

TEST(IndexGeneration, BumpsPastNowAndNeverOverflows) {
  FolderIndex index;
  index.bump_gen();
  EXPECT_GE(index.gen, now_ns100() - 1'000'000'000);
  EXPECT_TRUE(index.dirty);
  index.gen = kMax;
  index.bump_gen();
  EXPECT_EQ(index.gen, kMax);
}

TEST(IndexFile, WritesFullEntriesInUtf16OrderAndReadsThemBack) {
  FolderIndex index;
  index.gen = 42;
  index.files["b"] = {std::nullopt, 0, 0, 0, false, false};
  index.files["a/\xef\xbf\xbd"] = {"N1", 3, 7, 0, false, false};    // U+FFFD
  index.files["a/\xf0\x9f\x98\x80"] = {"N1", 0, 9, 4, true, true};  // U+1F600 sorts first
  const std::string text = index_file_text(index);
  EXPECT_EQ(
      text,
      R"({"gen":42,"files":{"a/\uD83D\uDE00":{"s":0,"m":9,"d":true,"dir":true,"b":4,"o":"N1"},)"
      R"("a/\uFFFD":{"s":3,"m":7,"o":"N1"},"b":{"s":0,"m":0}}})");
  auto read = read_index_text(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->gen, 42);
  EXPECT_EQ(read->files, index.files);
  // The index file writes each entry as the wire's full form does.
  for (const auto& [path, entry] : index.files) {
    EXPECT_NE(text.find(json_to_text(index_entry_json(entry, false))), std::string::npos) << path;
  }
}

TEST(IndexFile, RefusesWholeFilesOnAnyBadMember) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"gen":1,"files":null})", ""},
      {R"({"gen":1})", ""},
      {R"({"files":{"a":{}}})", ""},
      {R"([])", "not an object"},
      {R"({"gen":"1"})", "gen: not a number"},
      {R"({"gen":1,"files":[]})", "files: not an object"},
      {R"({"gen":1,"files":{"a":{"d":"yes"}}})", "d: not a bool"},
      {R"({"gen":1,"files":{"a":{"s":true}}})", "s: not a number"},
      {R"({"gen":1,"files":{"a":{"o":5}}})", "o: not a string"},
      {R"({"gen":1,"files":{"a":7}})", "entry: not an object"},
  };
  for (const auto& c : cases) {
    auto read = read_index_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  // A path the scanner could never have written is dropped, not served.
  auto read = read_index_text(R"({"files":{"../x":{},"a//b":{},"ok":{}}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->files.size(), 1u);
}

// What the disk showed of each file is kept with its entry in the file, never sent to others;
// a stamp that cannot be read is left out, not the entry.
TEST(IndexFile, KeepsEachFilesStampBesideItsEntry) {
  FolderIndex index;
  index.gen = 3;
  index.record("f", {"N1", 4, 700, 500, false, false},
               DiskStamp{4, 700, 800, 18446744073709551615u});
  index.record("dir", {"N1", 0, 9, 0, false, true});
  const std::string text = index_file_text(index);
  EXPECT_EQ(text,
            R"({"gen":)" + std::to_string(index.gen) +
                R"(,"files":{"dir":{"s":0,"m":9,"dir":true,"o":"N1"},)"
                R"("f":{"s":4,"m":700,"b":500,"o":"N1","l":[4,700,800,18446744073709551615]}}})");
  auto read = read_index_text(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->files, index.files);
  EXPECT_EQ(read->stamps, index.stamps);
  EXPECT_EQ(json_to_text(index_entry_json(index.files.at("f"), true)),
            R"({"s":4,"m":700,"b":500,"o":"N1"})")
      << "other computers see no stamp";

  for (const char* bad : {R"("l":[1,2,3])", R"("l":[1,2,3,-4])", R"("l":"x")"}) {
    auto odd = read_index_text(std::string(R"({"files":{"f":{"s":4,"m":7,)") + bad + "}}}");
    ASSERT_TRUE(odd) << bad;
    EXPECT_TRUE(odd->files.contains("f")) << bad;
    EXPECT_TRUE(odd->stamps.empty()) << bad;
  }
}

TEST(RootMarker, AcceptsDigitsOnly) {
  EXPECT_EQ(read_root_marker("1234"), 1234u);
  EXPECT_EQ(read_root_marker("+1234"), 1234u);
  EXPECT_EQ(read_root_marker("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "1234\n", "-1", "12a", "18446744073709551616", "++1"}) {
    EXPECT_FALSE(read_root_marker(bad)) << bad;
  }
}

class IndexFiles : public ::testing::Test {
 protected:
  IndexPlace place() {
    return {dir.path(), "f1", "Photos", [this](const std::string& line) { lines.push_back(line); }};
  }
  TempDir dir;
  std::vector<std::string> lines;
};

TEST_F(IndexFiles, AnUnreadableIndexStartsFreshAndIsOverwrittenAtTheNextSave) {
  const fs::path file = index_json_path(dir.path(), "f1");
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"gen":5,"files":{"a":{"d":"x"}}})";
  FolderIndex index = load_folder_index(place());
  EXPECT_TRUE(index.files.empty());
  EXPECT_GT(index.gen, 5) << "a fresh generation";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Photos] index unreadable, starting fresh: d: not a bool");

  index.record("a", {"N", 1, 2, 0, false, false}, DiskStamp{1, 2, 3, 4});
  save_folder_index(index, place());
  EXPECT_FALSE(index.dirty);
  FolderIndex again = load_folder_index(place());
  EXPECT_EQ(again.files, index.files);
  EXPECT_EQ(again.stamps, index.stamps);
  EXPECT_EQ(again.gen, index.gen);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(IndexFiles, StoppedIndexesAndKnownRootsWriteNothing) {
  FolderIndex index = load_folder_index(place());
  EXPECT_TRUE(lines.empty()) << "a missing file is no failure";
  EXPECT_FALSE(index.root_known);
  index.record("a", {});
  index.stopped = true;
  save_folder_index(index, place());
  save_root_marker(index, place(), 77);
  EXPECT_FALSE(fs::exists(index_json_path(dir.path(), "f1")));
  EXPECT_FALSE(fs::exists(index_root_path(dir.path(), "f1")));

  index.stopped = false;
  save_root_marker(index, place(), 77);
  EXPECT_EQ(read_file(index_root_path(dir.path(), "f1")).value_or(""), "77");
  FolderIndex loaded = load_folder_index(place());
  EXPECT_TRUE(loaded.root_known);
  EXPECT_EQ(loaded.root, 77u);
}

TEST_F(IndexFiles, SaveFailuresAreLoggedAndRetried) {
  FolderIndex index;
  index.record("a", {});
  // A file where the index folder should be.
  std::ofstream(dir.path() / "index") << "x";
  save_folder_index(index, place());
  EXPECT_TRUE(index.dirty);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[Photos] could not save index: ")) << lines[0];
  fs::remove(dir.path() / "index");
  save_folder_index(index, place());
  EXPECT_FALSE(index.dirty);
}

}  // namespace
}  // namespace veldrune
