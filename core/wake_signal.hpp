// Wakes one thread that sleeps between rounds of its work. A ring ends the current sleep at
// once, or the next one when the thread is busy (a ring is never lost); a close ends every
// sleep from then on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veldrune {

class WakeSignal {
 public:
  enum class Woken { kTimeUp, kRung, kClosed };

  // Sleeps up to `limit`; a ring is used up by the sleep it ends.
  Woken wait_for(std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return rung_ || closed_; });
    if (closed_) return Woken::kClosed;
    if (!rung_) return Woken::kTimeUp;
    rung_ = false;
    return Woken::kRung;
  }

  void ring() {
    {
      std::lock_guard lock(mutex_);
      rung_ = true;
    }
    cv_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool rung_ = false;    // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace veldrune
