// Work handed to the one thread that owns an X connection. Callers queue a function, wake
// the thread through an eventfd and wait for it a bounded time; a function the thread did
// not reach in time is dropped and never runs, because it may refer to the caller's stack.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/unique_fd.hpp"

namespace veldrune {

class ThreadTasks {
 public:
  ThreadTasks();
  ThreadTasks(const ThreadTasks&) = delete;
  ThreadTasks& operator=(const ThreadTasks&) = delete;

  // False when the eventfd could not be made.
  bool ok() const { return wake_.valid(); }
  // Readable while the thread has been woken; the thread polls it with its own descriptors.
  int wake_fd() const { return wake_.get(); }
  void wake();
  // On the thread, after the poll: makes wake_fd quiet again.
  void clear_wake();

  // Runs fn on the thread; false when the thread did not get to it within the limit.
  bool call(const std::function<void()>& fn, std::chrono::milliseconds limit);
  // On the thread: runs every queued function.
  void run_all();

 private:
  struct Task;

  UniqueFd wake_;
  std::mutex queue_mutex_;  // guards queue_
  std::deque<std::shared_ptr<Task>> queue_;
};

}  // namespace veldrune
