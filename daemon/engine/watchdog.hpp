// The watchdog table: which workers are in the middle of a pass and since when.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace veldrune {

using SteadyTime = std::chrono::steady_clock::time_point;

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

inline void watchdog_beat(WatchdogRegistry& table, const std::string& worker) { table.beat(worker); }
inline void watchdog_clear(WatchdogRegistry& table, const std::string& worker) { table.clear(worker); }

}  // namespace veldrune
