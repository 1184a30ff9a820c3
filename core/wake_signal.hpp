// Wakes one thread that sleeps between rounds of its work. A ring ends the current sleep at
// once, or the next one when the thread is busy (a ring is never lost); a close ends every
// sleep from then on. A nudge wakes the same way but tells the sleeper that only its light
// work is due: a ring and a nudge that meet in one sleep wake it as a ring.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace veldrune {

class WakeSignal {
 public:
  enum class Woken { kTimeUp, kRung, kNudged, kClosed };

  // Sleeps up to `limit`; a ring or a nudge is used up by the sleep it ends.
  Woken wait_for(std::chrono::nanoseconds limit) {
    return wait_until(std::chrono::steady_clock::now() + limit);
  }

  // Sleeps until rung, nudged or closed.
  Woken wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return rung_ || nudged_ || closed_; });
    return take(lock);
  }

  Woken wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return rung_ || nudged_ || closed_; });
    return take(lock);
  }

  void ring() { raise(rung_); }
  void nudge() { raise(nudged_); }

  void close() { raise(closed_); }

 private:
  // What ended a sleep, used up.
  Woken take(const std::unique_lock<std::mutex>& /*held*/) {
    if (closed_) return Woken::kClosed;
    const bool rung = std::exchange(rung_, false);
    const bool nudged = std::exchange(nudged_, false);
    if (rung) return Woken::kRung;
    return nudged ? Woken::kNudged : Woken::kTimeUp;
  }

  void raise(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      flag = true;
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool rung_ = false;    // guarded by mutex_
  bool nudged_ = false;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace veldrune
