#include "core/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "core/testing/eventually.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Threads of this process that carry the name.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    n += text == name;
  }
  return n;
}

WorkerPool::Options named(const std::string& name, std::chrono::milliseconds idle = 1h) {
  WorkerPool::Options options;
  options.thread_name = name;
  options.idle_limit = idle;
  return options;
}

TEST(WorkerPool, WorkThatComesBackRunsOnTheThreadOfLastTime) {
  WorkerPool pool(named("pool-again"));
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.run([&] {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      done = true;
    }));
    ASSERT_TRUE(eventually([&] { return done.load() && pool.idle_workers() == 1; }));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.workers(), 1u);
  EXPECT_EQ(threads_named("pool-again"), 1);
}

TEST(WorkerPool, JobsNeverWaitForEachOther) {
  WorkerPool pool(named("pool-wide"));
  constexpr int kJobs = 8;
  std::latch all_running(kJobs);
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.run([&] {
      all_running.arrive_and_wait();  // only returns once every job runs at the same time
      ++finished;
    }));
  }
  EXPECT_TRUE(eventually([&] { return finished.load() == kJobs; }));
  EXPECT_EQ(pool.workers(), static_cast<std::size_t>(kJobs));
}

TEST(WorkerPool, AJobsBelongingsGoBeforeTheWorkerWaits) {
  WorkerPool pool(named("pool-hold"));
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(pool.run([held = std::move(held)] {}));
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST(WorkerPool, IdleWorkersEndAfterTheLimitAndWhenThePoolGoes) {
  std::atomic<int> started{0};
  {
    auto options = named("pool-idle", 50ms);
    options.on_thread_start = [&] { ++started; };
    WorkerPool pool(std::move(options));
    ASSERT_TRUE(pool.run([] {}));
    EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
    EXPECT_TRUE(eventually([&] { return threads_named("pool-idle") == 0; }));

    WorkerPool lasting(named("pool-gone"));
    ASSERT_TRUE(lasting.run([] {}));
    ASSERT_TRUE(eventually([&] { return lasting.idle_workers() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return threads_named("pool-gone") == 0; }));
  EXPECT_EQ(started.load(), 1);
}

// The pool keeps as many idle workers as it was told to, however long they wait, and only
// those: a burst that comes back after the idle limit finds its threads still there.
TEST(WorkerPool, KeptWorkersOutlastTheIdleLimit) {
  constexpr auto kIdle = 10ms;
  std::atomic<int> started{0};
  auto options = named("pool-kept", kIdle);
  options.kept = 2;
  options.on_thread_start = [&] { ++started; };
  WorkerPool pool(std::move(options));
  auto burst = [&](int jobs) {
    std::latch all_running(jobs);
    std::atomic<int> finished{0};
    for (int i = 0; i < jobs; ++i) {
      ASSERT_TRUE(pool.run([&] {
        all_running.arrive_and_wait();
        ++finished;
      }));
    }
    ASSERT_TRUE(eventually([&] { return finished.load() == jobs; }));
  };
  burst(4);
  EXPECT_EQ(started.load(), 4);
  EXPECT_TRUE(eventually([&] { return pool.workers() == 2; }));
  // Many idle limits pass: the two kept workers stay, and the next bursts that fit them start
  // no thread.
  EXPECT_FALSE(eventually([&] { return pool.workers() != 2; }, 30 * kIdle));
  EXPECT_EQ(threads_named("pool-kept"), 2);
  burst(2);
  burst(1);
  EXPECT_EQ(started.load(), 4);
  EXPECT_TRUE(eventually([&] { return pool.idle_workers() == 2; }));
  EXPECT_FALSE(eventually([&] { return pool.workers() != 2; }, 30 * kIdle));
}

}  // namespace
// A pool destroyed among the program's statics must not leave a short job running into torn
// down libraries, nor wait for ever on one that blocks.
TEST(WorkerPool, DestroyingThePoolLetsRunningJobsFinishUpToItsLimit) {
  std::atomic<bool> finished{false};
  {
    auto options = named("pool-drain");
    options.drain_limit = 30s;
    WorkerPool pool(options);
    // Busy for a while, so a destructor that does not wait returns long before it ends.
    ASSERT_TRUE(pool.run([&] {
      auto until = std::chrono::steady_clock::now() + 100ms;
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
      finished = true;
    }));
  }
  EXPECT_TRUE(finished.load());

  std::promise<void> unblock;
  auto blocked = unblock.get_future().share();
  {
    auto options = named("pool-stuck");
    options.drain_limit = 50ms;
    WorkerPool pool(options);
    ASSERT_TRUE(pool.run([blocked] { blocked.wait(); }));
  }  // returns although the job still waits
  unblock.set_value();
}

}  // namespace veldrune
