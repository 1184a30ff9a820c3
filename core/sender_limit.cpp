#include "core/sender_limit.hpp"

#include <algorithm>

namespace veldrune {

SenderLimit::SenderLimit(std::chrono::milliseconds interval, std::size_t capacity)
    : interval_(interval), capacity_(std::max<std::size_t>(capacity, 1)) {}

bool SenderLimit::admit(std::string_view sender, SteadyTime now) {
  std::lock_guard lock(lock_);
  if (auto it = last_.find(sender); it != last_.end()) {
    if (now - it->second < interval_) return false;
    it->second = now;
    return true;
  }
  if (last_.size() >= capacity_) {
    // Those whose interval is over would be let through anyway; else the one heard longest ago.
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= interval_; });
    if (last_.size() >= capacity_) {
      last_.erase(std::ranges::min_element(last_, {}, [](const auto& e) { return e.second; }));
    }
  }
  last_.emplace(std::string(sender), now);
  return true;
}

}  // namespace veldrune
