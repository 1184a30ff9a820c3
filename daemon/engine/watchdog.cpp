#include "daemon/engine/watchdog.hpp"

namespace veldrune {

void WatchdogRegistry::beat(const std::string& worker) {
  std::lock_guard lock(mutex_);
  started_[worker] = std::chrono::steady_clock::now();
}

void WatchdogRegistry::clear(const std::string& worker) {
  std::lock_guard lock(mutex_);
  started_.erase(worker);
}

std::map<std::string, SteadyTime> WatchdogRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void WatchdogRegistry::restart_all(SteadyTime now) {
  std::lock_guard lock(mutex_);
  for (auto& [name, start] : started_) start = now;
}

}  // namespace veldrune
