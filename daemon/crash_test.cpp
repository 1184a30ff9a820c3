#include "daemon/crash.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "core/testing/file_tree.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/paths.hpp"

namespace veldrune {
namespace {

using testing::files_with;
using testing::TempDir;

std::string slurp(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string();
}

void touch(const fs::path& path) { std::ofstream(path) << "report\n"; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a forked child (the process-wide crash state stays out of this process) and
// returns its wait status.
int in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(CrashStamp, TakesTheFirstFourteenDigits) {
  struct Case {
    const char* time;
    const char* stamp;
  } cases[] = {
      {"2026-01-31T09:05:00.1234567Z", "20260131-090500"},
      {"2026-01-31T09:05:00Z", "20260131-090500"},
      {"2026-01-31T09:05Z", "00000000-000000"},  // 12 digits
      {"", "00000000-000000"},
      {"x12345678y901234z99", "12345678-901234"},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_stamp(c.time), c.stamp) << c.time;
}

TEST(CrashReport, HeaderNamesThisSystemAndMachine) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  std::string header = crash_report_header("it broke", "2026-01-31T09:05:00Z");
  EXPECT_EQ(header, std::string("Veldrune ") + kVersionText + " (linux " + names.machine +
                        ")\nWhat: it broke\nWhen: 2026-01-31T09:05:00Z (UTC)\n\n");
}

TEST(CrashReport, SameStampGetsTheNextFreeNumber) {
  TempDir dir;
  fs::path folder = dir / "Logs" / "crashes";  // made on the way
  const char* time = "2026-01-31T09:05:00.5Z";
  auto first = write_crash_report(folder, "crash", "what", "body", time);
  auto second = write_crash_report(folder, "crash", "what", "body", time);
  auto third = write_crash_report(folder, "crash", "what", "body", time);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "20260131-090500-engine-crash.txt");
  EXPECT_EQ(second->filename(), "20260131-090500-engine-crash-2.txt");
  EXPECT_EQ(third->filename(), "20260131-090500-engine-crash-3.txt");
  EXPECT_EQ(slurp(*second), crash_report_header("what", time) + "body\n");

  // A folder that cannot exist (a file is in the way) gives no report.
  touch(dir / "blocked");
  EXPECT_FALSE(write_crash_report(dir / "blocked", "hang", "what", "body", time));
}

TEST(CrashReport, NothingIsWrittenBeforeTheFolderIsStored) {
  int status = in_child([] {
    if (crash_report_path("crash", "what", "body")) ::_exit(1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(CrashList, OnlyNewReportsWithFourPieces) {
  TempDir dir;
  for (const char* name : {"20260101-000000-engine-hang.txt", "20260101-000001-window-crash.txt",
                           "20260101-000002-engine-crash-fault77.txt", "hang.txt", "a-b-c.txt",
                           "20250101-000000-engine-crash.seen.txt", "x-y-engine-crash.TXT",
                           "notes.md", ".txt", "-.txt", "\xff\xfe-\x80-eng\xffine-crash.txt"}) {
    touch(dir / name);
  }
  fs::create_directory(dir / "d-i-r-ectory.txt");

  auto reports = list_crash_reports(dir.path());
  std::sort(reports.begin(), reports.end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& r : reports) got.emplace_back(r.path.filename().string(), r.source, r.kind);
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"20260101-000000-engine-hang.txt", "engine", "hang"},
      {"20260101-000001-window-crash.txt", "window", "crash"},
      {"20260101-000002-engine-crash-fault77.txt", "engine", "crash"},
      {"\xff\xfe-\x80-eng\xffine-crash.txt", "eng\xEF\xBF\xBDine", "crash"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(list_crash_reports(dir / "missing").empty());
}

struct Round {
  std::vector<std::string> log;
  std::vector<std::pair<std::string, std::string>> notices;
  std::set<fs::path> told;
  bool run(const fs::path& folder) {
    NoticeFn notice = [this](const std::string& title, const std::string& text) {
      notices.emplace_back(title, text);
    };
    return crash_notice_round(
        folder, [this](const std::string& line) { log.push_back(line); }, &notice, told);
  }
};

constexpr const char* kSupport =
    " If it keeps happening, contact support: the details are in Veldrune's Logs folder, under "
    "crashes.";

TEST(CrashNotices, TitleAndMessageFollowTheReports) {
  struct Case {
    std::vector<const char*> files;
    const char* title;
    const char* message;
  } cases[] = {
      {{"20260101-000000-engine-hang.txt"},
       "Veldrune stopped responding",
       "It was restarted, and switching and sharing work again."},
      {{"20260101-000000-engine-hang.txt", "20260101-000001-engine-crash.txt"},
       "Veldrune closed unexpectedly",
       "It was restarted, and switching and sharing work again."},
      {{"20260101-000000-engine-crash.txt"},
       "Veldrune closed unexpectedly",
       "It started again, and switching and sharing work again."},
      {{"20260101-000000-window-crash.txt", "20260101-000001-window-crash.txt"},
       "Veldrune closed unexpectedly",
       "The settings window closed because of an error. Switching and sharing kept working."},
      {{"20260101-000000-window-crash.txt", "20260101-000001-engine-crash.txt"},
       "Veldrune closed unexpectedly",
       "It started again, and switching and sharing work again."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* name : c.files) touch(dir / name);
    Round round;
    ASSERT_TRUE(round.run(dir.path()));
    ASSERT_EQ(round.notices.size(), 1u);
    EXPECT_EQ(round.notices[0].first, c.title);
    EXPECT_EQ(round.notices[0].second, std::string(c.message) + kSupport);
    EXPECT_EQ(round.log.back(), fmt::format("[Crash] {}. {}{}", c.title, c.message, kSupport));
  }
}

TEST(CrashNotices, ReportsAreToldOnceAndMarkedSeen) {
  TempDir dir;
  touch(dir / "20260101-000001-engine-crash.txt");
  touch(dir / "20260101-000000-engine-hang.txt");
  touch(dir / "hang.txt");
  touch(dir / "a-b-c.txt");

  Round round;
  ASSERT_TRUE(round.run(dir.path()));
  ASSERT_EQ(round.log.size(), 3u);
  EXPECT_EQ(round.log[0],
            "[Crash] Reported: " + (dir / "20260101-000000-engine-hang.txt").string());
  EXPECT_EQ(round.log[1],
            "[Crash] Reported: " + (dir / "20260101-000001-engine-crash.txt").string());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"20260101-000000-engine-hang.seen.txt",
                                                            "20260101-000001-engine-crash.seen.txt",
                                                            "a-b-c.txt", "hang.txt"}));

  Round again;
  EXPECT_FALSE(again.run(dir.path()));
  EXPECT_TRUE(again.log.empty());
  EXPECT_TRUE(again.notices.empty());
}

TEST(CrashNotices, WithoutANoticeFunctionOnlyLogs) {
  TempDir dir;
  touch(dir / "20260101-000000-engine-crash.txt");
  std::vector<std::string> log;
  std::set<fs::path> told;
  EXPECT_TRUE(crash_notice_round(
      dir.path(), [&](const std::string& line) { log.push_back(line); }, nullptr, told));
  EXPECT_EQ(log.size(), 2u);
}

TEST(CrashNotices, KeepsTheTwentyNewestReportFiles) {
  TempDir dir;
  std::vector<std::string> all;
  for (int i = 0; i < 25; ++i) {
    // Old seen reports, the odd "hang.txt" and one new report all count as report files.
    std::string name = i == 24   ? "hang.txt"
                       : i == 23 ? "20260201-000000-engine-crash.txt"
                                 : fmt::format("202501{:02}-000000-engine-hang.seen.txt", i + 1);
    touch(dir / name);
  }
  touch(dir / "keep.log");
  fs::create_directory(dir / "00000000-folder.txt");

  Round round;
  ASSERT_TRUE(round.run(dir.path()));
  auto names = names_in(dir.path());
  // Sorted by name, the five first report files are gone.
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(fs::exists(dir / fmt::format("202501{:02}-000000-engine-hang.seen.txt", i + 1)));
  }
  EXPECT_TRUE(fs::exists(dir / "20250106-000000-engine-hang.seen.txt"));
  EXPECT_TRUE(fs::exists(dir / "20260201-000000-engine-crash.seen.txt"));
  EXPECT_TRUE(fs::exists(dir / "hang.txt"));
  EXPECT_TRUE(fs::exists(dir / "keep.log"));
  EXPECT_TRUE(fs::is_directory(dir / "00000000-folder.txt"));
  EXPECT_EQ(names.size(), 22u);
}

// --- the process-wide handlers, each in a child process ---

TEST(FaultReport, SegfaultWritesThePreparedReport) {
  TempDir dir;
  fs::path folder = dir / "crashes";
  int status = in_child([&] {
    store_crashes_folder(folder);
    prepare_fault_report();
    ::raise(SIGSEGV);
    ::_exit(0);  // a swallowed signal would get here
  });
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto reports = files_with(folder, "-engine-crash-fault");
  ASSERT_EQ(reports.size(), 1u);
  std::string name = reports[0].filename().string();
  EXPECT_TRUE(name.ends_with(".txt")) << name;
  std::string text = slurp(reports[0]);
  EXPECT_NE(text.find("What: the engine stopped with a fault (the time above is when it "
                      "started)\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\n\nSignal: 11\n")) << text;
}

__attribute__((noinline)) std::size_t dig(std::size_t depth, volatile char* above) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (above != nullptr) frame[1] = above[0];
  if (depth == SIZE_MAX) return frame[1];
  return dig(depth + 1, frame) + frame[0];
}

// Overflows the stack of a fresh thread; with `own_stack` it first swaps whatever alternate
// stack it has for ours.
void overflow_on_a_thread(bool own_stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    if (*static_cast<bool*>(arg)) {
      install_thread_signal_stack();
      stack_t now{};
      ::sigaltstack(nullptr, &now);
      if (now.ss_flags & SS_DISABLE) ::_exit(3);
    }
    dig(0, nullptr);
    return nullptr;
  };
  pthread_create(&thread, &attr, body, &own_stack);
  pthread_join(thread, nullptr);
}

TEST(FaultReport, StackOverflowIsReportedFromTheAlternateStack) {
  for (bool own_stack : {true, false}) {
    TempDir dir;
    fs::path folder = dir / "crashes";
    int status = in_child([&] {
      store_crashes_folder(folder);
      prepare_fault_report();
      overflow_on_a_thread(own_stack);
    });
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3));
    auto reports = files_with(folder, "-engine-crash-fault");
    if (own_stack) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_TRUE(slurp(reports[0]).ends_with("Signal: 11\n"));
    } else {
      // Without an alternate stack the handler cannot run at all.
      EXPECT_TRUE(reports.empty());
    }
  }
}

// An internal error ends only its own thread, so a later fault of the still running engine
// gets its own report.
TEST(FaultReport, AFaultAfterAThreadsInternalErrorIsStillReported) {
  TempDir dir;
  fs::path folder = dir / "crashes";
  in_child([&] {
    store_crashes_folder(folder);
    prepare_fault_report();
    panic_report({"first", std::nullopt});
    ::raise(SIGSEGV);
  });
  EXPECT_EQ(files_with(folder, "-engine-crash.txt").size(), 1u);
  EXPECT_EQ(files_with(folder, "-engine-crash-fault").size(), 1u);
}

TEST(PanicReport, InternalErrorLeavesAReportWithABacktrace) {
  TempDir dir;
  fs::path folder = dir / "crashes";
  int status = in_child([&] {
    store_crashes_folder(folder);
    internal_error("the table is inconsistent");
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  auto reports = files_with(folder, "-engine-crash.txt");
  ASSERT_EQ(reports.size(), 1u);
  std::string text = slurp(reports[0]);
  EXPECT_NE(text.find("What: the engine stopped with an internal error\n"), std::string::npos);
  EXPECT_NE(
      text.find("\n\nError: the table is inconsistent\nWhere: " + std::string(__FILE__) + ":"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\nThread: main\n\nBacktrace:\n  0: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n\n")) << text;  // last frame line, then the closing "\n"
}

TEST(PanicReport, EscapingExceptionIsReportedWithItsThread) {
  TempDir dir;
  fs::path folder = dir / "crashes";
  int status = in_child([&] {
    store_crashes_folder(folder);
    install_panic_report();
    std::thread([] {
      set_thread_name("veldrune-worker");
      throw std::runtime_error("nobody caught this");
    }).join();
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  auto reports = files_with(folder, "-engine-crash.txt");
  ASSERT_EQ(reports.size(), 1u);
  std::string text = slurp(reports[0]);
  EXPECT_NE(text.find("Error: nobody caught this\nWhere: \nThread: veldrune-worker\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace veldrune
