// The watchdog: the table of workers in the middle of a pass, the thread that finds passes
// running past their limit, writes a hang report and replaces the hung engine (exit status
// 70), and the crash-test switch that makes the engine fail on purpose.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "daemon/crash.hpp"

namespace veldrune {

class Engine;

class WatchdogRegistry {
 public:
  // Marks the start of a pass (replacing an earlier start).
  void beat(const std::string& worker);
  // Marks the end of a pass.
  void clear(const std::string& worker);
  // A copy of the table in name order.
  std::map<std::string, SteadyTime> entries() const;
  // Restarts every entry's clock, so that a sleep of the computer never counts as a hang.
  void restart_all(SteadyTime now);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SteadyTime> started_;  // guarded by mutex_
};

inline void watchdog_beat(WatchdogRegistry& table, const std::string& worker) {
  table.beat(worker);
}
inline void watchdog_clear(WatchdogRegistry& table, const std::string& worker) {
  table.clear(worker);
}

// Exit status of an engine that the watchdog replaced.
inline constexpr int kWatchdogExitStatus = 70;

// How long a pass of `worker` may run: VELDRUNE_WATCHDOG_LIMIT_SECS when it is a whole
// number, else 60 s for "watchdog-probe", 600 s for "maintenance" and "policy", 180 s.
std::chrono::seconds watchdog_limit(const std::string& worker);

struct BusyWorker {
  std::string name;
  std::int64_t seconds = 0;  // whole seconds the pass has run
};

// Entries running strictly longer than their limit, in name order.
std::vector<BusyWorker> stuck_workers(const std::map<std::string, SteadyTime>& table,
                                      SteadyTime now);
// Every entry with its whole seconds, in name order.
std::vector<BusyWorker> busy_workers(const std::map<std::string, SteadyTime>& table,
                                     SteadyTime now);

// The body of a hang report: the stuck entries, then every running entry.
std::string hang_report_text(const std::vector<BusyWorker>& stuck,
                             const std::vector<BusyWorker>& running);
// "[Watchdog] Veldrune stopped responding: a (200 s), b (190 s)."
std::string hang_log_line(const std::vector<BusyWorker>& stuck);

// Entries of `crashes` whose name contains "-engine-hang" and whose modification time lies
// within the 30 minutes before `now`. An unreadable folder counts 0.
int recent_hang_reports(const std::filesystem::path& crashes,
                        std::chrono::system_clock::time_point now);

// The arguments of the replacement engine: "run", `options` without any "--after-pid" pair,
// then "--after-pid" and `own_pid`.
std::vector<std::string> restart_arguments(const std::vector<std::string>& options, long own_pid);

// Starts this executable with restart_arguments(saved_options(), getpid()); the child
// inherits the environment and the standard streams. The error text when it cannot.
std::expected<void, std::string> start_replacement_engine();

// Body of the worker "watchdog-probe": takes and releases the configuration read lock, the
// thread-handles lock and the stop lock, so a deadlock on any shows as a stuck probe.
void watchdog_probe(Engine& engine);

// Body of the thread "veldrune-watchdog": every 5 s until the engine stops or is gone.
void watchdog_loop(std::weak_ptr<Engine> engine, NoticeFn notice);

// Spawns "watchdog-probe" and the detached "veldrune-watchdog" thread, unless
// VELDRUNE_NO_WATCHDOG is set.
void start_watchdog(const std::shared_ptr<Engine>& engine, NoticeFn notice);

// Acts on VELDRUNE_CRASH_TEST: "hang" (a worker "crash-test" whose pass does not end until
// the engine stops), "panic" (an internal error after 3 s) or "fault" (SIGSEGV after 3 s).
void start_crash_test(const std::shared_ptr<Engine>& engine);

}  // namespace veldrune
