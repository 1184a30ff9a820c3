#include "daemon/engine/periodic_jobs.hpp"

#include <algorithm>
#include <utility>

#include "daemon/engine/engine.hpp"

namespace veldrune {

std::size_t PeriodicSchedule::add(Duration first_delay, Duration interval) {
  jobs_.push_back({first_delay, std::max<Duration>(interval, std::chrono::milliseconds(1))});
  return jobs_.size() - 1;
}

PeriodicSchedule::Duration PeriodicSchedule::next_due() const {
  Duration next = Duration::max();
  for (const Times& job : jobs_) next = std::min(next, job.next);
  return next;
}

bool PeriodicSchedule::is_due(std::size_t job, Duration now) const {
  return jobs_.at(job).next <= now;
}

void PeriodicSchedule::ran(std::size_t job, Duration now) {
  Times& times = jobs_.at(job);
  // Its first later time that the run did not pass.
  const Duration late = now - times.next;
  const auto skipped =
      late > Duration{0} ? (late + times.interval - Duration{1}) / times.interval : 1;
  times.next += times.interval * std::max<decltype(skipped)>(skipped, 1);
}

void PeriodicJobs::add(std::string name, std::chrono::nanoseconds first_delay,
                       std::chrono::nanoseconds interval, std::function<void(Engine&)> body) {
  schedule_.add(first_delay, interval);
  jobs_.push_back({std::move(name), std::move(body)});
}

void spawn_periodic_jobs(const std::shared_ptr<Engine>& engine, PeriodicJobs jobs) {
  if (jobs.jobs_.empty()) return;
  std::weak_ptr<Engine> weak = engine;
  spawn_engine_thread(engine, "veldrune-periodic", [weak, jobs = std::move(jobs)]() mutable {
    const auto start = std::chrono::steady_clock::now();
    auto clock = [start] { return std::chrono::steady_clock::now() - start; };
    for (;;) {
      auto strong = weak.lock();
      if (!strong) return;
      const auto wait = jobs.schedule_.next_due() - clock();
      if (!strong->wait_unless_stopping(std::max(wait, decltype(wait){0}))) return;
      const bool going_on = jobs.schedule_.run_due(clock, [&](std::size_t i) {
        const auto& job = jobs.jobs_[i];
        strong->watchdog.beat(job.name);
        job.body(*strong);
        strong->watchdog.clear(job.name);
        return !strong->stopping.load();
      });
      if (!going_on) return;
    }
  });
}

}  // namespace veldrune
