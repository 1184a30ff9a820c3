#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/log.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(WriteFileAtomic, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "a" / "b" / "c.json";
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read_file(target).value(), "{}");
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "c.json.tmp"));

  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(read_file(target).value(), "second");
}

TEST(WriteFileAtomic, PrivateModeAppliesEvenToALeftoverTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "identity.key";
  ASSERT_TRUE(write_file_atomic(dir / "identity.key.tmp", "old"));
  ::chmod((dir / "identity.key.tmp").c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "secret", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, ReportsTheFirstFailingStepAndKeepsTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "blocker", "x"));
  // A parent that is a file cannot be created.
  auto result = write_file_atomic(dir / "blocker" / "child.json", "{}");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(read_file(dir / "blocker").value(), "x");
}

TEST(ReadFile, MissingFileGivesTheSystemMessage) {
  TempDir dir;
  auto result = read_file(dir / "nothing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST(Environment, InvalidUtf8IsNone) {
  ScopedEnv bad("VELDRUNE_TEST_BYTES", "\xC3\x28");
  EXPECT_FALSE(env_var("VELDRUNE_TEST_BYTES"));
  ScopedEnv good("VELDRUNE_TEST_BYTES2", "h\xC3\xA9");
  EXPECT_EQ(env_var("VELDRUNE_TEST_BYTES2"), "h\xC3\xA9");
}

TEST(Environment, HomeFolders) {
  {
    ScopedEnv home("HOME", "/home/ann");
    ScopedEnv snap("SNAP_REAL_HOME", "");
    EXPECT_EQ(real_home_dir(), "/home/ann");
    EXPECT_EQ(home_dir(), "/home/ann");
  }
  {
    ScopedEnv home("HOME", nullptr);
    ScopedEnv snap("SNAP_REAL_HOME", nullptr);
    EXPECT_EQ(home_dir(), ".");
    EXPECT_EQ(real_home_dir(), "");
  }
  {
    ScopedEnv home("HOME", "/home/ann");
    ScopedEnv snap("SNAP_REAL_HOME", "/real");
    EXPECT_EQ(real_home_dir(), "/real");
  }
}

TEST(Environment, BaseFoldersFollowXdgVariables) {
  ScopedEnv home("HOME", "/home/ann");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "");
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(default_config_dir(), "/home/ann/.config/Veldrune");
    EXPECT_EQ(default_data_dir(), "/home/ann/.local/share/Veldrune");
  }
  ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  ScopedEnv data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(default_config_dir(), "/cfg/Veldrune");
  EXPECT_EQ(default_data_dir(), "/data/Veldrune");
  EXPECT_EQ(peer_features_state_path(default_data_dir()), "/data/Veldrune/peer-features-state.json");
  EXPECT_EQ(recovered_files_dir("/d"), "/d/Recovered files");
}

TEST(Log, LineFormat) {
  constexpr std::int64_t ten_o_clock = 621355968000000000 + 10LL * 3600 * 10'000'000;
  EXPECT_EQ(log_line(ten_o_clock, "[Config] hi"), "[10:00:00.000] [Config] hi");
  EXPECT_EQ(log_line(ten_o_clock + 5'000'000, "x"), "[10:00:00.500] x");
  EXPECT_EQ(log_line(ten_o_clock + 9'999, "x"), "[10:00:00.000] x");  // truncated, not rounded
}

TEST(Log, RecreatesARemovedLogFile) {
  TempDir dir;
  fs::path path = dir / "agent.log";
  set_log_file(path);
  write_log("first");
  fs::remove(path);
  write_log("second");
  set_log_file(std::nullopt);
  std::string text = read_file(path).value();
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("] second\n"), std::string::npos);
}

}  // namespace
}  // namespace veldrune
