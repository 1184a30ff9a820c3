#include "core/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/threads.hpp"

namespace veldrune {

struct WorkerPool::Shared {
  Options options;
  mutable std::mutex mutex;  // guards everything below
  std::condition_variable job_ready;
  std::condition_variable worker_ended;
  std::deque<std::function<void()>> handed;  // jobs given to idle workers, not yet taken
  std::size_t workers = 0;
  std::size_t idle = 0;  // waiting for a job, minus the jobs handed to them
  bool closed = false;
};

void WorkerPool::work(std::shared_ptr<Shared> shared, std::function<void()> job) {
  set_thread_name(shared->options.thread_name);
  if (shared->options.on_thread_start) shared->options.on_thread_start();
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes before the wait
    set_thread_name(shared->options.thread_name);
    std::unique_lock lock(shared->mutex);
    ++shared->idle;
    auto called = [&] { return !shared->handed.empty() || shared->closed; };
    // A new worker is made only when none is idle, so the workers beyond `kept` are always
    // among those waiting with a limit: each checks again when its limit passes.
    while (!called()) {
      if (shared->workers <= shared->options.kept) {
        shared->job_ready.wait(lock, called);
      } else if (!shared->job_ready.wait_for(lock, shared->options.idle_limit, called) &&
                 shared->workers > shared->options.kept) {
        break;
      }
    }
    if (shared->handed.empty()) {  // closed, or idle beyond the limit
      --shared->idle;
      --shared->workers;
      shared->worker_ended.notify_all();
      return;
    }
    job = std::move(shared->handed.front());
    shared->handed.pop_front();
  }
}

WorkerPool::WorkerPool(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(shared_->mutex);
  shared_->closed = true;
  shared_->job_ready.notify_all();
  // A pool that lives until the program's end is destroyed among the other statics: a job
  // still running then may let go of objects whose libraries are already torn down. Short
  // jobs get the time to finish; one that blocks is left to the process's end.
  shared_->worker_ended.wait_for(lock, shared_->options.drain_limit,
                                 [&] { return shared_->workers == 0; });
}

bool WorkerPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->idle > 0) {
      --shared_->idle;
      shared_->handed.push_back(std::move(job));
      shared_->job_ready.notify_one();
      return true;
    }
    ++shared_->workers;
  }
  try {
    std::thread(work, shared_, std::move(job)).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(shared_->mutex);
    --shared_->workers;
    return false;
  }
}

std::size_t WorkerPool::workers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers;
}

std::size_t WorkerPool::idle_workers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle;
}

}  // namespace veldrune
