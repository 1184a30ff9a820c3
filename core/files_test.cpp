#include "core/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(WriteFileAtomic, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir / "a" / "b" / "c.json";
  ASSERT_TRUE(write_file_atomic(target, "{}"));
  EXPECT_EQ(read_file(target).value(), "{}");
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(read_file(target).value(), "second");
  EXPECT_EQ(names_in(dir / "a" / "b"), std::vector<std::string>{"c.json"});
}

TEST(WriteFileAtomic, FilesArePrivateUnlessAskedOtherwise) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(write_file_atomic(dir / "state.json", "{}"));
  ASSERT_TRUE(write_file_atomic(dir / "autostart.desktop", "x", 0644));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "state.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "autostart.desktop"), 0644u);
}

// Another local user may plant links where the writer puts its temporary files: the old
// writer wrote the identity key through "{path}.tmp" into a file of the planter's choosing.
TEST(WriteFileAtomic, NeverWritesThroughAPlantedLink) {
  TempDir dir;
  TempDir elsewhere;
  fs::path victim = elsewhere / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "untouched"));
  fs::path target = dir / "identity.key";
  fs::create_symlink(victim, dir / "identity.key.tmp");
  ASSERT_TRUE(write_file_atomic(target, "secret"));
  EXPECT_EQ(read_file(victim).value(), "untouched");
  EXPECT_EQ(read_file(target).value(), "secret");
  EXPECT_EQ(mode_of(target), 0600u);

  // A link at the path itself is replaced by the file, not followed.
  fs::path linked = dir / "trusted-computers.json";
  fs::create_symlink(victim, linked);
  ASSERT_TRUE(write_file_atomic(linked, "{}"));
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_EQ(read_file(victim).value(), "untouched");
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
  EXPECT_EQ(peer_features_state_path(default_data_dir()),
            "/data/Veldrune/peer-features-state.json");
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

TEST(Log, AtStartALargeLogMovesAsideAndTheLogIsPrivate) {
  TempDir dir;
  fs::path path = dir / "agent.log";
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool moved;
  };
  for (const Case& c : {Case{"at the limit", kMaxLogBytes, false},
                        Case{"over the limit", kMaxLogBytes + 1, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(dir / "agent.log.1", "older", 0644));
    ASSERT_TRUE(write_file_atomic(path, std::string(c.size, 'x'), 0644));
    set_log_file(path);
    write_log("started");
    set_log_file(std::nullopt);
    EXPECT_EQ(read_file(dir / "agent.log.1").value().size(), c.moved ? c.size : 5u);
    EXPECT_EQ(fs::file_size(path) < c.size, c.moved);
    EXPECT_EQ(mode_of(path), 0600u);
  }
  fs::remove(path);
  set_log_file(path);
  write_log("fresh");
  set_log_file(std::nullopt);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(Log, GrowsPastTheLimitWhileRunningAndIsMovedAside) {
  TempDir dir;
  fs::path path = dir / "agent.log";
  ASSERT_TRUE(write_file_atomic(path, std::string(kMaxLogBytes - 20, 'x'), 0600));
  set_log_file(path);
  write_log("crosses the limit");
  write_log("after the move");
  set_log_file(std::nullopt);
  const std::string old = read_file(dir / "agent.log.1").value();
  EXPECT_GT(old.size(), kMaxLogBytes);
  EXPECT_NE(old.find("] crosses the limit\n"), std::string::npos);
  EXPECT_EQ(read_file(path).value().find("] after the move\n"), 13u);
  EXPECT_EQ(mode_of(dir / "agent.log.1"), 0600u);
}

TEST(Log, NeverWritesThroughALinkPlantedAtTheLog) {
  TempDir dir;
  fs::path target = dir / "elsewhere";
  ASSERT_TRUE(write_file_atomic(target, "theirs", 0644));
  fs::create_symlink(target, dir / "agent.log");
  set_log_file(dir / "agent.log");
  write_log("secret");
  set_log_file(std::nullopt);
  EXPECT_EQ(read_file(target).value(), "theirs");
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST(Log, LinesOthersCanCauseAreLimitedAndCounted) {
  std::int64_t now = 1'000'000;
  LogLimiter limiter(3, [&] { return now; });
  std::vector<std::string> written;
  for (int i = 0; i < 10; ++i) {
    if (auto line = limiter.admit(fmt::format("refused {}", i))) written.push_back(*line);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"refused 0", "refused 1", "refused 2"}));
  now += 59'999;
  EXPECT_FALSE(limiter.admit("still the same minute"));
  now += 1;
  EXPECT_EQ(limiter.admit("a new minute"), "a new minute (8 similar lines left out)");
  EXPECT_EQ(limiter.admit("next"), "next");
}

}  // namespace
}  // namespace veldrune
