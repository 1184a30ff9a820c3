#include "core/safe_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// root/
//   a/b/file.txt
//   link-out -> <outside>      (a folder outside the root)
//   link-in -> a               (a folder inside the root)
//   a/file-link -> b/file.txt
//   fifo                       (a named pipe nobody writes to)
class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside.path() / "secret");
    std::ofstream(root / "a" / "b" / "file.txt") << "hello";
    std::ofstream(outside.path() / "secret" / "key") << "private";
    fs::create_directory_symlink(outside.path(), root / "link-out");
    fs::create_directory_symlink(root / "a", root / "link-in");
    fs::create_symlink("b/file.txt", root / "a" / "file-link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    auto opened = open_root_folder(root.string());
    ASSERT_TRUE(opened);
    fd = std::move(*opened);
  }

  TempDir dir;
  TempDir outside;
  fs::path root = dir.path() / "root";
  UniqueFd fd;
};

TEST_F(SafePathTest, FoldersAlongTheWayMustBeRealFolders) {
  struct Case {
    std::vector<std::string> parts;
    int expected;  // 0: opens
  } cases[] = {
      {{}, 0},
      {{"a"}, 0},
      {{"a", "b"}, 0},
      {{"link-out"}, ELOOP},
      {{"link-out", "secret"}, ELOOP},
      {{"link-in", "b"}, ELOOP},
      {{"a", "b", "file.txt"}, ENOTDIR},
      {{"a", "missing", "b"}, ENOENT},
      {{"a", ".."}, EINVAL},
      {{"."}, EINVAL},
      {{""}, EINVAL},
      {{"a/b"}, EINVAL},
      {{std::string("a\0b", 3)}, EINVAL},
      {{"fifo"}, ENOTDIR},
  };
  for (const auto& c : cases) {
    auto opened = open_folder_below(fd.get(), c.parts);
    std::string shown;
    for (const auto& p : c.parts) shown += "[" + p + "]";
    if (c.expected == 0) {
      EXPECT_TRUE(opened) << shown;
    } else {
      ASSERT_FALSE(opened) << shown;
      EXPECT_EQ(opened.error(), c.expected) << shown;
    }
  }
}

TEST_F(SafePathTest, OnlyRegularFilesOpenForReadingAndNeverBlock) {
  auto b = open_folder_below(fd.get(), std::vector<std::string>{"a", "b"});
  ASSERT_TRUE(b);
  auto file = open_child_file(b->get(), "file.txt");
  ASSERT_TRUE(file);
  char buf[8] = {};
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ((::fcntl(file->get(), F_GETFL) & O_NONBLOCK), 0) << "a plain blocking descriptor";

  auto a = open_folder_below(fd.get(), std::vector<std::string>{"a"});
  ASSERT_TRUE(a);
  EXPECT_EQ(open_child_file(a->get(), "file-link").error(), ELOOP);
  EXPECT_EQ(open_child_file(a->get(), "b").error(), EISDIR);
  EXPECT_EQ(open_child_file(fd.get(), "fifo").error(), EINVAL);
  EXPECT_EQ(open_child_file(fd.get(), "missing").error(), ENOENT);
  EXPECT_EQ(open_child_file(fd.get(), "../root").error(), EINVAL);
}

TEST_F(SafePathTest, CreatingNeverReusesOrFollowsAName) {
  auto made = create_child_file(fd.get(), "new.txt", 0600);
  ASSERT_TRUE(made);
  EXPECT_EQ(::write(made->get(), "x", 1), 1);
  EXPECT_EQ(create_child_file(fd.get(), "new.txt").error(), EEXIST);
  // A dangling link at the name is neither followed nor replaced.
  fs::create_symlink(outside.path() / "planted", root / "trap");
  EXPECT_EQ(create_child_file(fd.get(), "trap").error(), EEXIST);
  EXPECT_FALSE(fs::exists(outside.path() / "planted"));

  auto folder = make_child_folder(fd.get(), "c");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::is_directory(root / "c"));
  EXPECT_EQ(make_child_folder(fd.get(), "c").error(), EEXIST);
}

TEST_F(SafePathTest, StatusAndListingSeeLinksAsLinks) {
  auto link = child_status(fd.get(), "link-out");
  ASSERT_TRUE(link);
  EXPECT_TRUE(is_link_status(*link));
  EXPECT_EQ(child_status(fd.get(), "nope").error(), ENOENT);
  auto names = list_folder(fd.get());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "fifo", "link-in", "link-out"}));
  EXPECT_EQ(split_path("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_path("a"), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace veldrune
