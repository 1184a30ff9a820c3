// A budget per sender for what other computers can make this one do again and again (offers,
// lines in the log): at most one event per sender in each interval. Senders are texts (a node
// id, an address); at most `capacity` are remembered, so a flood of ever new senders cannot grow
// it, and a sender forgotten to make room is let through again as new.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/time.hpp"

namespace veldrune {

class SenderLimit {
 public:
  SenderLimit(std::chrono::milliseconds interval, std::size_t capacity);

  // True (and counted) when the sender has had no event let through in the last interval.
  // Senders compare exactly: callers fold case where their names do.
  bool admit(std::string_view sender, SteadyTime now);

 private:
  const std::chrono::milliseconds interval_;
  const std::size_t capacity_;
  std::mutex lock_;
  std::map<std::string, SteadyTime, std::less<>> last_;  // guarded by lock_
};

}  // namespace veldrune
