#include "daemon/task_threads.hpp"

#include <chrono>

#include "core/worker_pool.hpp"
#include "daemon/crash.hpp"

namespace veldrune {

bool run_on_task_thread(std::function<void()> work) {
  static WorkerPool pool([] {
    WorkerPool::Options options;
    options.thread_name = "veldrune-task";
    options.idle_limit = std::chrono::minutes(2);  // outlasts a folder reading's 60 s round
    // Sessions among a group of computers come in bursts of a few at a time, again and again:
    // the threads they needed stay. An idle one costs tens of KiB (its touched stack).
    options.kept = 16;
    options.on_thread_start = install_thread_signal_stack;
    return options;
  }());
  return pool.run(std::move(work));
}

void spawn_detached(std::function<void()> work) {
  if (!run_on_task_thread(std::move(work))) internal_error("failed to spawn thread");
}

}  // namespace veldrune
