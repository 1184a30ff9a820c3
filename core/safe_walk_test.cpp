#include "core/safe_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace std::chrono_literals;

UniqueFd open_root(const TempDir& dir) {
  auto fd = open_dir_at(AT_FDCWD, dir.path().string());
  EXPECT_TRUE(fd);
  return fd ? std::move(*fd) : UniqueFd();
}

TEST(SafeWalk, DepthFirstInByteOrderWithoutLinksOrSpecialFiles) {
  TempDir dir;
  fs::create_directories(dir / "b" / "inner");
  fs::create_directories(dir / "b" / "empty");
  std::ofstream(dir / "b" / "inner" / "deep.txt") << "x";
  std::ofstream(dir / "a.txt") << "hello";
  std::ofstream(dir / "B.txt") << "";
  std::ofstream(dir / "skip:me") << "";
  fs::create_symlink(dir / "b", dir / "link");
  fs::create_symlink(dir / "a.txt", dir / "b" / "file-link");
  ::mkfifo((dir / "pipe").c_str(), 0600);
  fs::last_write_time(dir / "a.txt",
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(1234s)));

  UniqueFd root = open_root(dir);
  std::vector<WalkEntry> seen;
  walk_folder(
      root.get(), "copy", [](std::string_view name) { return name.find(':') == name.npos; },
      [&](const WalkEntry& entry) { seen.push_back(entry); });
  std::vector<std::string> paths;
  for (const auto& e : seen) paths.push_back(e.path + (e.dir ? "/" : ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"copy/B.txt", "copy/a.txt", "copy/b/",
                                             "copy/b/empty/", "copy/b/inner/",
                                             "copy/b/inner/deep.txt"}));
  EXPECT_EQ(seen[1].mtime, 1234);
  EXPECT_EQ(seen[1].size, 5u);
}

TEST(SafeWalk, OpensBeneathOnlyThroughRealFolders) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / "b" / "f.txt") << "inside";
  std::ofstream(outside / "secret") << "outside";
  fs::create_symlink(outside.path(), dir / "a" / "away");
  fs::create_symlink(outside / "secret", dir / "a" / "secret-link");
  ::mkfifo((dir / "a" / "pipe").c_str(), 0600);
  UniqueFd root = open_root(dir);

  auto file = open_beneath(root.get(), std::vector<std::string>{"a", "b", "f.txt"}, false);
  ASSERT_TRUE(file);
  char buffer[16] = {};
  EXPECT_EQ(::read(file->get(), buffer, sizeof buffer), 6);

  struct Case {
    std::vector<std::string> path;
    bool want_dir;
  };
  const std::vector<Case> refused = {
      {{"a", "away", "secret"}, false},  // a linked folder on the way
      {{"a", "secret-link"}, false},     // the file itself a link
      {{"a", "away"}, true},
      {{"a", "pipe"}, false},  // refused at once, without waiting for a writer
      {{"a", "b"}, false},     // a folder where a file is wanted
      {{"a", "..", "a"}, true},
      {{"a", "missing"}, false},
      {{}, false},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(open_beneath(root.get(), c.path, c.want_dir)) << c.path.size();
  }
}

TEST(SafeWalk, MakesAndCreatesOnlyRealEntries) {
  TempDir dir;
  TempDir outside;
  UniqueFd root = open_root(dir);
  auto made = make_dir_at(root.get(), "new");
  ASSERT_TRUE(made);
  EXPECT_TRUE(make_dir_at(root.get(), "new"));  // already there
  fs::create_symlink(outside.path(), dir / "linked");
  EXPECT_FALSE(make_dir_at(root.get(), "linked"));

  auto file = create_file_at(made->get(), "f", true);
  ASSERT_TRUE(file);
  EXPECT_EQ(create_file_at(made->get(), "f", true).error(), EEXIST);
  EXPECT_TRUE(create_file_at(made->get(), "f", false));

  // A link in the file's place is refused, even when its target does not exist yet.
  fs::create_symlink(outside / "planted", dir / "new" / "g");
  EXPECT_FALSE(create_file_at(made->get(), "g", false));
  EXPECT_FALSE(create_file_at(made->get(), "g", true));
  EXPECT_FALSE(fs::exists(outside / "planted"));
  EXPECT_FALSE(create_file_at(made->get(), "../escape", false));
}

}  // namespace
}  // namespace veldrune
