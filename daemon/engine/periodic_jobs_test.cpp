#include "daemon/engine/periodic_jobs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <set>
#include <vector>

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using Duration = PeriodicSchedule::Duration;

struct JobTimes {
  Duration first_delay;
  Duration interval;
  Duration run_time;  // how long each run takes
};

struct Outcome {
  std::vector<std::vector<Duration>> runs;  // per job, when each run began
  std::size_t wakes = 0;                    // times the thread woke
};

// The thread's loop on a clock that only runs moves: sleep until the next job is due, run
// what is due.
Outcome simulate(const std::vector<JobTimes>& jobs, Duration horizon) {
  PeriodicSchedule schedule;
  for (const JobTimes& times : jobs) schedule.add(times.first_delay, times.interval);
  Outcome outcome;
  outcome.runs.resize(jobs.size());
  Duration now{0};
  while (schedule.next_due() < horizon) {
    now = std::max(now, schedule.next_due());
    ++outcome.wakes;
    schedule.run_due([&] { return now; },
                     [&](std::size_t job) {
                       outcome.runs[job].push_back(now);
                       now += jobs[job].run_time;
                       return true;
                     });
  }
  return outcome;
}

std::vector<Duration> every(Duration first, Duration interval, Duration horizon) {
  std::vector<Duration> times;
  for (Duration t = first; t < horizon; t += interval) times.push_back(t);
  return times;
}

// Each job runs exactly on its own times, counted from the start rather than from the end of
// its last run, so that jobs whose periods meet wake the thread once together: jobs every 1 s,
// every 1.5 s and every 5 s after 3 s wake it at the union of their times, 39 times in 30 s
// instead of 55.
TEST(PeriodicSchedule, JobsRunOnTheirOwnTimesAndShareTheWakeUpsWhereTheyMeet) {
  const Duration horizon = 30s;
  const std::vector<JobTimes> jobs = {
      {1s, 1s, 2ms}, {1s, 1500ms, 40ms}, {3s, 5s, 1ms}, {5s, 30s, 0ms}};
  Outcome outcome = simulate(jobs, horizon);
  std::set<Duration> all;
  for (std::size_t job = 0; job < jobs.size(); ++job) {
    SCOPED_TRACE(job);
    // A run that waits behind another job's run on the same wake-up begins that much later.
    std::vector<Duration> expected = every(jobs[job].first_delay, jobs[job].interval, horizon);
    ASSERT_EQ(outcome.runs[job].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_GE(outcome.runs[job][i], expected[i]);
      EXPECT_LT(outcome.runs[job][i], expected[i] + 50ms);
    }
    all.insert(expected.begin(), expected.end());
  }
  EXPECT_EQ(outcome.wakes, all.size());
  EXPECT_EQ(outcome.wakes, 39u);
}

// A run that ends past the job's next times skips them: the job runs again at its first time
// not before the run's end, once, and never later than that.
TEST(PeriodicSchedule, ARunThatOverrunsSkipsTheTimesItMissed) {
  struct Case {
    const char* what;
    std::vector<JobTimes> jobs;
    std::vector<std::vector<Duration>> runs;
  };
  const std::vector<Case> cases = {
      {"a job slower than its period", {{1s, 1s, 2500ms}}, {{1s, 4s, 7s}}},
      {"a run ending exactly on the next time", {{1s, 1s, 1s}}, {every(1s, 1s, 10s)}},
      {"a slow job ahead of a quick one",
       {{1s, 5s, 1200ms}, {1s, 1s, 0ms}},
       {{1s, 6s}, {2200ms, 3s, 4s, 5s, 7200ms, 8s, 9s}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(simulate(c.jobs, 10s).runs, c.runs);
  }
}

}  // namespace
}  // namespace veldrune
