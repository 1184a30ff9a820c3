// The engine's light periodic work on one thread, so that jobs of different periods wake the
// engine together instead of each on a thread and a timer of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veldrune {

class Engine;

// When each of a set of periodic jobs is due, on a clock that starts at zero: first at its
// first delay, then every interval after that, so that jobs whose times are multiples of one
// another fall due together. A run that ends past the job's next times skips those instead of
// running once for each: a job never runs later than its period asks, and never again just to
// catch up.
class PeriodicSchedule {
 public:
  using Duration = std::chrono::nanoseconds;

  // The job's index. An interval below 1 ms counts as 1 ms.
  std::size_t add(Duration first_delay, Duration interval);
  // The earliest time a job is due; Duration::max() without jobs.
  Duration next_due() const;
  // Whether the job is due at `now`.
  bool is_due(std::size_t job, Duration now) const;
  // The job ran, and its run ended at `now`: it is next due at its first later time that is
  // not before `now`.
  void ran(std::size_t job, Duration now);
  // Calls `run(job)` for each job due by `clock()`, in the order they were added, each looked
  // at once the one before has ended, and marks it ran; false as soon as `run` answers false.
  template <class Clock, class Run>
  bool run_due(Clock clock, Run run) {
    for (std::size_t job = 0; job < jobs_.size(); ++job) {
      if (!is_due(job, clock())) continue;
      if (!run(job)) return false;
      ran(job, clock());
    }
    return true;
  }

 private:
  struct Times {
    Duration next;
    Duration interval;
  };
  std::vector<Times> jobs_;
};

// Jobs for the thread "veldrune-periodic". Only work that never waits long belongs there:
// a job that may block on a device, a child process or the network keeps a thread of its own
// (spawn_worker), so that it cannot hold up the others.
class PeriodicJobs {
 public:
  // `body` runs first after `first_delay`, then every `interval`; each run is recorded in the
  // watchdog table under `name`.
  void add(std::string name, std::chrono::nanoseconds first_delay,
           std::chrono::nanoseconds interval, std::function<void(Engine&)> body);

 private:
  friend void spawn_periodic_jobs(const std::shared_ptr<Engine>& engine, PeriodicJobs jobs);
  struct Job {
    std::string name;
    std::function<void(Engine&)> body;
  };
  PeriodicSchedule schedule_;
  std::vector<Job> jobs_;
};

// Starts the thread "veldrune-periodic" that runs the jobs, each when it is due, in the order
// they were added; it holds the engine only during a wait and a run, and ends when the engine
// stops. A thread that cannot be made is skipped silently, as for spawn_worker.
void spawn_periodic_jobs(const std::shared_ptr<Engine>& engine, PeriodicJobs jobs);

}  // namespace veldrune
