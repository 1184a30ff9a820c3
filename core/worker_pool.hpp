// Threads that outlive their jobs. A worker that finished a job waits for the next one, up to
// an idle limit, before it ends; so work that comes back every few seconds (a folder reading
// per computer, a session per connection) starts no thread once it runs. Up to `kept` idle
// workers wait without a limit: the pool grows to what its busiest moment needed and keeps
// that, so bursts that come back now and then (sessions of a group of computers) start no
// thread either, while a rare larger burst's extra threads still go. Jobs never queue: a
// job that finds no idle worker gets a new thread, exactly as if it had been given one of its
// own, and a job may block for as long as it needs.
//
// Workers are detached: nothing joins them. Destroying the pool ends idle workers at once and
// waits up to its drain limit for running jobs; a job still running after that finishes on
// its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace veldrune {

class WorkerPool {
 public:
  struct Options {
    std::string thread_name;                      // set on every worker and again after each job
    std::chrono::milliseconds idle_limit{60000};  // for idle workers beyond `kept`
    std::size_t kept = 0;                         // idle workers that wait without a limit
    std::function<void()> on_thread_start;        // runs first on every new worker
    std::chrono::milliseconds drain_limit{2000};  // the destructor's wait for running jobs
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on an idle worker, else on a new one. The job is destroyed on its worker as
  // soon as it returned, so what it holds is let go before the worker waits again. False (and
  // the job dropped) when no thread could be made.
  bool run(std::function<void()> job);

  // Workers alive now, and those of them waiting for a job (for tests and benchmarks).
  std::size_t workers() const;
  std::size_t idle_workers() const;

 private:
  struct Shared;  // the pool's state, shared with its workers
  // The body of one worker: runs its first job, then the jobs handed to it while idle.
  static void work(std::shared_ptr<Shared> shared, std::function<void()> job);

  std::shared_ptr<Shared> shared_;
};

}  // namespace veldrune
