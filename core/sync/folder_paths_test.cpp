#include "core/sync/folder_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/safe_path.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class FolderPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "Photos" / "2024");
    fs::create_directories(outside.path() / "target");
    std::ofstream(root() / "Photos" / "2024" / "a.jpg") << "jpeg";
    std::ofstream(root() / "notes.txt") << "n";
    fs::create_directory_symlink(outside.path() / "target", root() / "out");
    fs::create_symlink(outside.path() / "target" / "x", root() / "dangling");
    auto opened = open_root_folder(root().string());
    ASSERT_TRUE(opened);
    fd = std::move(*opened);
  }
  fs::path root() const { return dir.path() / "root"; }

  TempDir dir;
  TempDir outside;
  UniqueFd fd;
};

TEST_F(FolderPathsTest, PathsUnderTheRootRefuseLinksAndFilesAlongTheWay) {
  const std::optional<std::string> ok;
  const std::optional<std::string> unsafe = "unsafe path";
  struct Case {
    const char* path;
    std::optional<std::string> error;
  } cases[] = {
      {"Photos/2024/a.jpg", ok},
      {"new/deeper/file", ok},
      {"Photos/new.jpg", ok},
      {"out/x", unsafe},
      {"out", unsafe},
      {"dangling", unsafe},
      {"notes.txt/x", "a file named \"notes.txt\" is in the way"},
      {"../root/notes.txt", unsafe},
      {"a//b", unsafe},
  };
  for (const auto& c : cases) EXPECT_EQ(check_under_root(fd.get(), c.path), c.error) << c.path;
}

TEST_F(FolderPathsTest, DiskStateSeesExactNamesOnly) {
  EXPECT_EQ(disk_state(fd.get(), "Photos").kind, DiskState::folder);
  DiskState file = disk_state(fd.get(), "Photos/2024/a.jpg");
  EXPECT_EQ(file.kind, DiskState::file);
  EXPECT_EQ(file.stamp.size, 4);
  EXPECT_GT(file.stamp.mtime, 0);
  EXPECT_EQ(disk_state(fd.get(), "photos/2024/a.jpg").kind, DiskState::nothing);
  EXPECT_EQ(disk_state(fd.get(), "missing").kind, DiskState::nothing);
  EXPECT_EQ(disk_state(fd.get(), "out/x").kind, DiskState::unknown) << "a link on the way";
  EXPECT_EQ(disk_state(fd.get(), "notes.txt/x").kind, DiskState::unknown);
  EXPECT_EQ(disk_state(fd.get(), "").kind, DiskState::nothing);
}

// Two names that differ only in case are two entries here: making "photos" never touches
// "Photos", and neither counts as the other.
TEST_F(FolderPathsTest, NoCaseMergingOnACaseSensitiveFileSystem) {
  EXPECT_EQ(find_exact_child(fd.get(), "photos").kind, ExactChild::missing);
  EXPECT_EQ(case_variant_in(fd.get(), "photos"), std::nullopt);
  auto made = ensure_folder_path(fd.get(), {"photos", "2024"});
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(root() / "photos" / "2024"));
  EXPECT_TRUE(fs::exists(root() / "Photos" / "2024" / "a.jpg"));
  // With both present each is found as itself.
  EXPECT_EQ(find_exact_child(fd.get(), "Photos").kind, ExactChild::found);
  EXPECT_EQ(find_exact_child(fd.get(), "photos").kind, ExactChild::found);
  EXPECT_EQ(case_variant_in(fd.get(), "PHOTOS"), std::nullopt);
  std::ofstream(root() / "Report.txt") << "mine";
  EXPECT_EQ(disk_state(fd.get(), "report.txt").kind, DiskState::nothing);
}

TEST_F(FolderPathsTest, EnsureFolderPathStopsAtAnythingInTheWay) {
  auto made = ensure_folder_path(fd.get(), {"Photos", "2025", "May"});
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(root() / "Photos" / "2025" / "May"));
  auto blocked = ensure_folder_path(fd.get(), {"notes.txt", "b"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "a file named \"notes.txt\" is in the way");
  auto linked = ensure_folder_path(fd.get(), {"out", "b"});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "a file named \"out\" is in the way");
  EXPECT_TRUE(fs::is_empty(outside.path() / "target")) << "nothing made through the link";
}

TEST_F(FolderPathsTest, TheSyncedRootMustBeTheRecordedFolder) {
  FolderIndex index;
  EXPECT_TRUE(open_synced_root(root().string(), index)) << "no root recorded yet";
  index.root_known = true;
  index.root = *root_inode(root().string());
  EXPECT_TRUE(open_synced_root(root().string(), index));
  fs::rename(root(), dir.path() / "away");
  fs::create_directories(root());
  auto refused = open_synced_root(root().string(), index);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNotTheSyncedFolder);
  fs::remove(root());
  EXPECT_EQ(open_synced_root(root().string(), index).error(), kNotTheSyncedFolder);
}

}  // namespace
}  // namespace veldrune
