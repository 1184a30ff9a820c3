#include "core/input/input_send_queue.hpp"

#include "core/input/input_packet.hpp"

namespace veldrune {

void InputSendQueue::push(const InputEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    if (event.type != InputEvent::kMoveRelative) {
      events_.push_back(event);
    } else if (moves_.size() < kMaxQueuedMoves) {
      moves_.push_back(event);
    } else {
      const InputEvent pair[] = {moves_.back(), event};
      moves_.back() = merge_moves(pair);
    }
  }
  ready_.notify_one();
}

std::optional<InputEvent> InputSendQueue::take() {
  return take(std::chrono::steady_clock::time_point::max());
}

std::optional<InputEvent> InputSendQueue::take(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !running_ || !events_.empty() || !moves_.empty(); };
  if (until == std::chrono::steady_clock::time_point::max()) {
    ready_.wait(lock, ready);
  } else if (!ready_.wait_until(lock, until, ready)) {
    return std::nullopt;
  }
  return take_locked();
}

// A deadline already passed still costs a futex call in the condition variable's wait: the
// sender asks after every packet, so this never waits at all.
std::optional<InputEvent> InputSendQueue::try_take() {
  std::lock_guard lock(mutex_);
  return take_locked();
}

std::optional<InputEvent> InputSendQueue::take_locked() {
  if (!running_ || (events_.empty() && moves_.empty())) return std::nullopt;
  if (!events_.empty()) {
    InputEvent event = events_.front();
    events_.pop_front();
    return event;
  }
  InputEvent merged = merge_moves(moves_);
  moves_.clear();
  return merged;
}

bool InputSendQueue::wait(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  const bool ready = ready_.wait_until(lock, until, [&] {
    return !running_ || nudged_ || !events_.empty() || !moves_.empty();
  });
  nudged_ = false;
  return ready && running_;
}

void InputSendQueue::nudge() {
  {
    std::lock_guard lock(mutex_);
    nudged_ = true;
  }
  ready_.notify_one();
}

bool InputSendQueue::empty() const {
  std::lock_guard lock(mutex_);
  return events_.empty() && moves_.empty();
}

void InputSendQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    events_.clear();
    moves_.clear();
  }
  ready_.notify_all();
}

bool InputSendQueue::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace veldrune
