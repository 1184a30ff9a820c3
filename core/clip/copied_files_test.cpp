#include "core/clip/copied_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(CopiedFiles, WalkDepthFirstInByteOrderWithoutLinksSpecialFilesOrBadNames) {
  TempDir dir;
  const fs::path copied = dir / "copied";
  fs::create_directories(copied / "b" / "inner");
  fs::create_directories(copied / "b" / "empty");
  std::ofstream(copied / "b" / "inner" / "deep.txt") << "x";
  std::ofstream(copied / "a.txt") << "hello";
  std::ofstream(copied / "B.txt") << "";
  std::ofstream(copied / "skip:me") << "";
  std::ofstream(copied / "con.txt") << "";
  fs::create_symlink(copied / "b", copied / "link");
  fs::create_symlink(copied / "a.txt", copied / "b" / "file-link");
  ::mkfifo((copied / "pipe").c_str(), 0600);
  fs::last_write_time(copied / "a.txt",
                      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(1234s)));

  auto listed = copied_item_status(copied.string() + "/");
  ASSERT_TRUE(listed);
  auto folder = open_copied_folder(copied.string(), *listed);
  ASSERT_TRUE(folder);
  std::vector<CopyEntry> entries;
  collect_offer_files(folder->get(), "copied", entries);
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path + (e.dir ? "/" : ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"copied/B.txt", "copied/a.txt", "copied/b/",
                                             "copied/b/empty/", "copied/b/inner/",
                                             "copied/b/inner/deep.txt"}));
  EXPECT_EQ(entries[1].mtime, 1234);
  EXPECT_EQ(entries[1].size, 5u);

  // The copied path itself may not be a link, and a folder swapped since is not opened.
  fs::create_symlink(copied, dir / "copied-link");
  auto link = copied_item_status((dir / "copied-link").string());
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  EXPECT_FALSE(open_copied_folder((dir / "copied-link").string(), *listed));
  fs::rename(copied, dir / "moved");
  fs::create_directories(copied);
  EXPECT_EQ(open_copied_folder(copied.string(), *listed).error(), ESTALE);
}

}  // namespace
}  // namespace veldrune
