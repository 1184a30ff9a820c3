#include "core/sync/recovered_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "core/safe_path.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// 2024-05-01 14:03:09 local.
const Ticks kMay1 = *parse_iso_time("2024-05-01T14:03:09.7");

TEST(RecoveredNames, StampsAndSplits) {
  EXPECT_EQ(recovery_stamp(kMay1), "2024-05-01 14-03-09");
  struct Case {
    const char* name;
    unsigned n;
    const char* copy;
  } cases[] = {
      {"report.pdf", 1, "report (2024-05-01 14-03-09).pdf"},
      {"report.pdf", 2, "report (2024-05-01 14-03-09) 2.pdf"},
      {"notes", 1, "notes (2024-05-01 14-03-09)"},
      {".bashrc", 1, " (2024-05-01 14-03-09).bashrc"},
      {"x.", 1, "x (2024-05-01 14-03-09)"},
      {"a.tar.gz", 1, "a.tar (2024-05-01 14-03-09).gz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovered_name(c.name, recovery_stamp(kMay1), c.n), c.copy) << c.name;
  }
}

TEST(RecoveredNames, TheLastStampCountsAndMustBeADate) {
  EXPECT_EQ(recovery_stamp_in("x (2023-01-01 00-00-00) (2024-05-01 14-03-09).txt"),
            *parse_iso_time("2024-05-01T14:03:09"));
  EXPECT_EQ(recovery_stamp_in("report (2024-05-01 14-03-09) 2.pdf"),
            *parse_iso_time("2024-05-01T14:03:09"));
  for (const char* kept : {"plain.txt", "x (2024-13-01 00-00-00).txt", "x (2024-05-01 99-00-00)",
                           "x (2024-05-01 14-03-9).txt", "x [2024-05-01 14-03-09].txt"}) {
    EXPECT_EQ(recovery_stamp_in(kept), std::nullopt) << kept;
  }
}

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "a" / "b");
    std::ofstream(root() / "a" / "b" / "c.txt") << "mine";
  }
  fs::path root() const { return dir.path() / "Photos"; }
  RecoveryPlace place() const { return {dir.path() / "Recovered files", "Photos", kMay1}; }

  TempDir dir;
};

TEST_F(RecoverTest, MovesIntoTheFolderPartOfItsPathAndNeverOverwrites) {
  auto folder = open_root_folder((root() / "a" / "b").string());
  ASSERT_TRUE(folder);
  ASSERT_TRUE(recover_file(place(), folder->get(), "c.txt", "a/b/c.txt"));
  const fs::path copies = dir.path() / "Recovered files" / "Photos" / "a" / "b";
  EXPECT_EQ(read_file(copies / "c (2024-05-01 14-03-09).txt").value_or(""), "mine");
  EXPECT_FALSE(fs::exists(root() / "a" / "b" / "c.txt"));

  std::ofstream(root() / "a" / "b" / "c.txt") << "again";
  ASSERT_TRUE(recover_file(place(), folder->get(), "c.txt", "a/b/c.txt"));
  EXPECT_EQ(read_file(copies / "c (2024-05-01 14-03-09) 2.txt").value_or(""), "again");
  EXPECT_EQ(read_file(copies / "c (2024-05-01 14-03-09).txt").value_or(""), "mine");

  auto missing = recover_file(place(), folder->get(), "c.txt", "a/b/c.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(RecoverTest, PruningRemovesOnlyCopiesOlderThanThirtyDays) {
  const fs::path copies = dir.path() / "Recovered files";
  fs::create_directories(copies / "Photos" / "old" / "deeper");
  fs::create_directories(copies / "Photos" / "kept");
  const Ticks now = *parse_iso_time("2024-05-01T14:03:09");
  auto stamp_of = [](Ticks t) { return "x (" + recovery_stamp(t) + ").txt"; };
  const Ticks thirty_days = 30 * kTicksPerDay;
  std::ofstream(copies / "Photos" / "old" / "deeper" /
                stamp_of(now - thirty_days - kTicksPerSecond))
      << "1";
  std::ofstream(copies / "Photos" / "kept" / stamp_of(now - thirty_days)) << "2";
  std::ofstream(copies / "Photos" / "kept" / "renamed by hand.txt") << "3";
  std::ofstream(copies / "Photos" / stamp_of(now - 400 * kTicksPerDay)) << "4";
  EXPECT_EQ(prune_recovered_files(copies, now), 2u);
  EXPECT_FALSE(fs::exists(copies / "Photos" / "old")) << "emptied folders go, deepest first";
  EXPECT_TRUE(fs::exists(copies / "Photos" / "kept" / stamp_of(now - thirty_days)));
  EXPECT_TRUE(fs::exists(copies / "Photos" / "kept" / "renamed by hand.txt"));
  EXPECT_TRUE(fs::is_directory(copies));
  EXPECT_EQ(prune_recovered_files(dir.path() / "nothing here", now), 0u);
}

}  // namespace
}  // namespace veldrune
