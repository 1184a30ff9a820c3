// The watchdog, crash reports and crash notices of a running engine, made to fail on purpose
// with VELDRUNE_CRASH_TEST.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "core/testing/file_tree.hpp"
#include "tests/harness/agent.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> command_line_of(const fs::path& proc_entry) {
  std::string raw = read_text(proc_entry / "cmdline");
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

// The process whose arguments after the program are exactly `args`.
pid_t find_process(const std::vector<std::string>& args) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto found = command_line_of(it->path());
    if (found.size() == args.size() + 1 &&
        std::equal(args.begin(), args.end(), found.begin() + 1)) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// Ends a process that is not our child (a replacement engine) when the test leaves.
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

int count_in_log(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

class WatchdogProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
  }

  fs::path crashes() const { return box.data_dir() / "Logs" / "crashes"; }

  // A watched engine whose "crash-test" worker hangs, with a 2 s limit for every pass.
  void hang_soon() {
    box.unset_env("VELDRUNE_NO_WATCHDOG");
    box.set_env("VELDRUNE_CRASH_TEST", "hang");
    box.set_env("VELDRUNE_WATCHDOG_LIMIT_SECS", "2");
  }

  AgentSandbox box;
};

// Needs the engine start to call start_watchdog and start_crash_test.
TEST_F(WatchdogProcess, HungEngineIsReplacedWithItsOptions) {
  hang_soon();
  // --after-pid of a process that has already ended: no wait, and not passed on.
  Child gone({"true"}, box.env(), "/dev/null", "/dev/null");
  gone.wait_for(5s);
  std::string old_after = std::to_string(gone.pid());

  Child engine = box.start_engine({"--port", "5000", "--after-pid", old_after});
  EXPECT_EQ(engine.wait_for(60s), 70) << box.log_text();
  std::string log = box.log_text();
  EXPECT_NE(log.find("[Crash test] hang in 3 s."), std::string::npos) << log;
  EXPECT_NE(log.find("[Watchdog] Veldrune stopped responding: crash-test ("), std::string::npos)
      << log;
  EXPECT_NE(log.find("[Watchdog] Hang report: "), std::string::npos) << log;
  EXPECT_NE(log.find("[Watchdog] Restarting Veldrune."), std::string::npos) << log;

  auto reports = files_with(crashes(), "-engine-hang");
  ASSERT_EQ(reports.size(), 1u);
  std::string report = read_text(reports[0]);
  EXPECT_NE(report.find("What: the engine stopped responding\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Stuck (past its limit):\n  crash-test: "), std::string::npos) << report;
  EXPECT_NE(report.find("\n\nRunning at the time:\n"), std::string::npos) << report;

  // The replacement got the old options without the old --after-pid, then ours.
  std::vector<std::string> expected = {"run", "--port", "5000", "--after-pid",
                                       std::to_string(engine.pid())};
  KillAtEnd replacement;
  EXPECT_TRUE(eventually([&] { return (replacement.pid = find_process(expected)) > 0; }, 10s));
  EXPECT_TRUE(eventually(
      [&] { return count_in_log(box.log_text(), "Listening for commands on pipe") == 2; }, 30s))
      << box.log_text();
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_TRUE(eventually([&] { return count_in_log(box.log_text(), "] Stopping\n") == 1; }, 10s))
      << box.log_text();
}

// Needs the engine start to call start_watchdog and start_crash_test.
TEST_F(WatchdogProcess, AfterThreeRecentHangsItKeepsRunningAndSaysSo) {
  hang_soon();
  fs::create_directories(crashes());
  for (const char* name : {"20260101-000000-engine-hang.txt", "20260101-000000-engine-hang-2.txt",
                           "20260101-000001-engine-hang.seen.txt"}) {
    std::ofstream(crashes() / name) << "earlier\n";
  }
  Child engine = box.start_engine();
  EXPECT_TRUE(box.wait_for_log(
      "[Watchdog] Not restarting: it already restarted 3 times in 30 minutes.", 60s))
      << box.log_text();
  EXPECT_TRUE(eventually([&] { return fs::exists(crashes() / "hang.txt"); }, 5s));
  EXPECT_NE(read_text(crashes() / "hang.txt").find("  crash-test: "), std::string::npos);
  EXPECT_EQ(box.log_text().find("[Watchdog] Restarting Veldrune."), std::string::npos);
  EXPECT_TRUE(engine.running());
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_EQ(engine.wait_for(15s), 0) << box.log_text();
}

// Needs run_engine to call prepare_crash_reports and the start to call start_crash_test.
TEST_F(WatchdogProcess, PanicLeavesAnInternalErrorReport) {
  box.set_env("VELDRUNE_CRASH_TEST", "panic");
  Child engine = box.start_engine();
  ASSERT_TRUE(box.wait_for_log("Veldrune stopped with an internal error at ", 30s))
      << box.log_text();
  // The error ended its own thread only: the engine still takes commands.
  EXPECT_TRUE(engine.running());
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_EQ(engine.wait_for(10s), 0);
  auto reports = files_with(crashes(), "-engine-crash.txt");
  ASSERT_EQ(reports.size(), 1u);
  std::string report = read_text(reports[0]);
  EXPECT_NE(report.find("Error: crash test\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n\nBacktrace:\n  0: "), std::string::npos) << report;
  EXPECT_TRUE(files_with(crashes(), "fault").empty());
}

// Needs run_engine to call prepare_crash_reports and the start to call start_crash_test.
TEST_F(WatchdogProcess, FaultLeavesTheReportPreparedAtStart) {
  box.set_env("VELDRUNE_CRASH_TEST", "fault");
  Child engine = box.start_engine();
  auto status = engine.wait_for(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  auto reports = files_with(crashes(), "-engine-crash-fault" + std::to_string(engine.pid()));
  ASSERT_EQ(reports.size(), 1u) << box.log_text();
  EXPECT_TRUE(read_text(reports[0]).ends_with("\nSignal: 11\n")) << read_text(reports[0]);
}

// Needs the engine start to call start_crash_notices.
TEST_F(WatchdogProcess, ReportsOfEarlierRunsAreToldOnce) {
  fs::create_directories(crashes());
  for (const char* name :
       {"20260101-000000-engine-crash.txt", "20260101-000001-window-crash.txt", "hang.txt"}) {
    std::ofstream(crashes() / name) << "earlier\n";
  }
  Child engine = box.start_engine();
  EXPECT_TRUE(box.wait_for_log(
      "[Crash] Veldrune closed unexpectedly. It started again, and switching and sharing work "
      "again. If it keeps happening, contact support: the details are in Veldrune's Logs folder, "
      "under crashes.",
      30s))
      << box.log_text();
  EXPECT_TRUE(fs::exists(crashes() / "20260101-000000-engine-crash.seen.txt"));
  EXPECT_TRUE(fs::exists(crashes() / "20260101-000001-window-crash.seen.txt"));
  EXPECT_TRUE(fs::exists(crashes() / "hang.txt"));
  EXPECT_EQ(count_in_log(box.log_text(), "[Crash] Reported: "), 2);
  EXPECT_EQ(box.client({"send", "quit"}).status, 0);
  EXPECT_EQ(engine.wait_for(15s), 0);
}

}  // namespace
}  // namespace veldrune::testing
