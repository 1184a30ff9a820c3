#include "daemon/engine/watchdog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

TEST(WatchdogLimit, PerNameUnlessTheEnvironmentSaysOtherwise) {
  struct Case {
    const char* env;  // VELDRUNE_WATCHDOG_LIMIT_SECS, null for unset
    const char* worker;
    std::chrono::seconds limit;
  } cases[] = {
      {nullptr, "watchdog-probe", 60s}, {nullptr, "maintenance", 600s},
      {nullptr, "policy", 600s},        {nullptr, "crash-test", 180s},
      {nullptr, "Policy", 180s},        {"5", "watchdog-probe", 5s},
      {"5", "maintenance", 5s},         {"0", "state", 0s},
      {"ten", "maintenance", 600s},     {"", "monitor-watch", 180s},
      {"-5", "monitor-watch", 180s},    {" 5", "monitor-watch", 180s},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELDRUNE_WATCHDOG_LIMIT_SECS", c.env);
    EXPECT_EQ(watchdog_limit(c.worker), c.limit) << (c.env ? c.env : "unset") << " " << c.worker;
  }
}

TEST(StuckWorkers, OnlyPassesStrictlyLongerThanTheirLimit) {
  ScopedEnv env("VELDRUNE_WATCHDOG_LIMIT_SECS", nullptr);
  SteadyTime now = std::chrono::steady_clock::now();
  std::map<std::string, SteadyTime> table = {
      {"exactly", now - 180s},
      {"half-past", now - 180500ms},
      {"watchdog-probe", now - 61s},
      {"maintenance", now - 599s},
      {"fresh", now},
  };
  auto stuck = stuck_workers(table, now);
  ASSERT_EQ(stuck.size(), 2u);
  EXPECT_EQ(stuck[0].name, "half-past");
  EXPECT_EQ(stuck[0].seconds, 180);
  EXPECT_EQ(stuck[1].name, "watchdog-probe");
  EXPECT_EQ(stuck[1].seconds, 61);

  ScopedEnv limit("VELDRUNE_WATCHDOG_LIMIT_SECS", "5");
  EXPECT_EQ(stuck_workers(table, now).size(), 4u);
}

TEST(HangReport, ListsStuckThenEveryBusyWorker) {
  std::vector<BusyWorker> stuck = {{"a-worker", 200}, {"b-worker", 190}};
  std::vector<BusyWorker> running = {{"a-worker", 200}, {"b-worker", 190}, {"state", 0}};
  EXPECT_EQ(hang_report_text(stuck, running),
            "Stuck (past its limit):\n  a-worker: 200 s\n  b-worker: 190 s\n\n"
            "Running at the time:\n  a-worker: 200 s\n  b-worker: 190 s\n  state: 0 s\n");
  EXPECT_EQ(hang_log_line(stuck),
            "[Watchdog] Veldrune stopped responding: a-worker (200 s), b-worker (190 s).");
}

void touch_at(const fs::path& path, std::chrono::system_clock::time_point when) {
  std::ofstream(path) << "x";
  auto since_epoch = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = secs.count();
  times[0].tv_nsec = times[1].tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(RecentHangs, CountsYoungHangReportsOnly) {
  TempDir dir;
  auto now = std::chrono::system_clock::now();
  touch_at(dir / "20260101-000000-engine-hang.txt", now - 1min);
  touch_at(dir / "20260101-000000-engine-hang-2.seen.txt", now - 29min);
  touch_at(dir / "20260101-000000-engine-hang.seen.txt", now);
  touch_at(dir / "20260101-000001-engine-hang.txt", now - 31min);  // too old
  touch_at(dir / "20260101-000002-engine-hang.txt", now + 1h);     // in the future
  touch_at(dir / "20260101-000003-engine-crash.txt", now);
  touch_at(dir / "20260101-000004-window-hang.txt", now);
  touch_at(dir / "hang.txt", now);
  EXPECT_EQ(recent_hang_reports(dir.path(), now), 3);
  EXPECT_EQ(recent_hang_reports(dir / "missing", now), 0);
}

TEST(RestartArguments, AfterPidIsReplacedByOurOwn) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> args;
  } cases[] = {
      {{"--port", "5000", "--after-pid", "77"}, {"run", "--port", "5000", "--after-pid", "4242"}},
      {{}, {"run", "--after-pid", "4242"}},
      {{"--after-pid", "1", "--monitor-group", "g", "--after-pid", "2"},
       {"run", "--monitor-group", "g", "--after-pid", "4242"}},
      {{"--port", "1", "--after-pid"}, {"run", "--port", "1", "--after-pid", "4242"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restart_arguments(c.options, 4242), c.args);
}

TEST(WatchdogTable, BeatClearAndRestart) {
  WatchdogRegistry table;
  watchdog_beat(table, "b");
  watchdog_beat(table, "a");
  watchdog_clear(table, "b");
  watchdog_clear(table, "never");
  auto later = std::chrono::steady_clock::now() + 1h;
  table.restart_all(later);
  auto entries = table.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "a");
  EXPECT_EQ(entries.begin()->second, later);
}

}  // namespace
}  // namespace veldrune
