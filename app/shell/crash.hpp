// Crash reports of the settings application: plain text in Logs/crashes of the data folder,
// beside the engine's own, which tells the person about them. Two kinds:
// - an exception nobody caught (std::terminate): "{stamp}-window-crash.txt", written when it
//   happens, with the exception's type, its text and the stack;
// - a fatal signal (SIGTRAP, SIGSEGV, SIGBUS, SIGILL, SIGFPE):
//   "{stamp}-window-crash-fault{pid}.txt", prepared at start (so its name and When line carry
//   the start time) and written by the signal handler without allocating.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace veldrune::app {

class Crash {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Logs/crashes in the data folder.
  static std::filesystem::path folder();
  // "yyyyMMdd-HHmmss" in UTC.
  static std::string stamp(Time time);
  // "Veldrune {version} ({system} {machine}, window)", "What: ...", "When: ...Z (UTC)" and an
  // empty line, each ending in a line feed.
  static std::string header(std::string_view what, Time time);
  // Sets up both kinds of report; call once at start, before anything else runs.
  static void install();
  // Reads VELDRUNE_CRASH_TEST: "window-trap" stops the process with a trap, "window-exception"
  // throws an exception nobody catches; other values are the engine's.
  static void run_crash_test();
};

}  // namespace veldrune::app
