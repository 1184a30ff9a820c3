// What the capture hands the input sender: keys, buttons and wheel turns in order, and the
// pointer moves since the sender's last pass, merged into one when it takes them. The capture
// side never blocks on the network: it appends and signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/input/input_event.hpp"

namespace veldrune {

// Moves kept apart before a new one is folded into the newest (their sum is kept, so a fast
// mouse can neither grow the queue nor lose motion).
inline constexpr std::size_t kMaxQueuedMoves = 32;

class InputSendQueue {
 public:
  // A relative move goes to the moves, anything else to the events; then the sender wakes.
  // Nothing is kept once the queue has stopped.
  void push(const InputEvent& event);
  // Waits for work: the oldest event when there is one (events overtake moves queued before
  // them), else every queued move merged into one (merge_moves). None once stopped.
  std::optional<InputEvent> take();
  // The same, waiting no later than `until`: none then too (running() tells the two apart).
  std::optional<InputEvent> take(std::chrono::steady_clock::time_point until);
  // What take gives, without waiting (none when nothing is queued, as once stopped).
  std::optional<InputEvent> try_take();
  // Waits, no later than `until`, for work without taking it: true when there is some (the
  // sender then takes it under a lock of its own, which keeps sends in order).
  bool wait(std::chrono::steady_clock::time_point until);
  // Ends the current or next wait as if there were work: the sender holds some of its own.
  void nudge();
  // Nothing queued (also once stopped).
  bool empty() const;
  // Ends every wait; what is still queued is dropped.
  void stop();
  bool running() const;

 private:
  std::optional<InputEvent> take_locked();  // under mutex_

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<InputEvent> events_;  // guarded by mutex_
  std::vector<InputEvent> moves_;  // guarded by mutex_
  bool running_ = true;            // guarded by mutex_
  bool nudged_ = false;            // guarded by mutex_
};

}  // namespace veldrune
