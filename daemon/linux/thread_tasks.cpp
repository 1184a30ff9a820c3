#include "daemon/linux/thread_tasks.hpp"

#include <sys/eventfd.h>

#include <cstdint>
#include <future>

namespace veldrune {

struct ThreadTasks::Task {
  std::mutex mutex;  // guards fn; held while it runs
  std::function<void()> fn;
  std::promise<void> done;
};

ThreadTasks::ThreadTasks() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ThreadTasks::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void ThreadTasks::clear_wake() {
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
}

bool ThreadTasks::call(const std::function<void()>& fn, std::chrono::milliseconds limit) {
  auto task = std::make_shared<Task>();
  task->fn = [&fn] { fn(); };
  auto done = task->done.get_future();
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(task);
  }
  wake();
  if (done.wait_for(limit) == std::future_status::ready) return true;
  std::lock_guard lock(task->mutex);
  bool ran = !task->fn;
  task->fn = nullptr;
  return ran;
}

void ThreadTasks::run_all() {
  std::deque<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(queue_mutex_);
    tasks.swap(queue_);
  }
  for (auto& task : tasks) {
    std::lock_guard lock(task->mutex);
    if (!task->fn) continue;
    task->fn();
    task->fn = nullptr;
    task->done.set_value();
  }
}

}  // namespace veldrune
