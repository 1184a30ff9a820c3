#include "daemon/engine/monitors/monitor_switching.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/testing/eventually.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/testing/test_engine.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

// A monitor whose input writes wait until the test lets them through (10 s at most).
class HeldMonitor : public Displays {
 public:
  std::vector<MonitorInfo> monitors() override { return {}; }
  std::optional<VcpValue> get_vcp(const std::string&, std::uint8_t) override {
    return std::nullopt;
  }
  bool set_vcp(const std::string&, std::uint8_t, std::uint16_t value) override {
    std::unique_lock lock(mutex_);
    open_.wait_for(lock, 10s, [&] { return let_through_; });
    written_.push_back(value);
    return true;
  }
  void let_through() {
    {
      std::lock_guard lock(mutex_);
      let_through_ = true;
    }
    open_.notify_all();
  }
  std::vector<std::uint16_t> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool let_through_ = false;            // guarded by mutex_
  std::vector<std::uint16_t> written_;  // guarded by mutex_
};

TEST(ClaimedInputs, AreSelectedOffTheClaimsThreadInTheOrderTheyCame) {
  testing::TempDir dir;
  auto monitor = std::make_shared<HeldMonitor>();
  EngineParts parts = testing::test_engine_parts(dir.path());
  parts.platform.displays = monitor;
  testing::add_quiet_discovery(parts);
  auto engine = std::make_shared<Engine>(std::move(parts));
  start_claimed_input_selector(engine);

  // The monitor's bus is busy: the claims' thread goes on all the same.
  for (std::uint8_t code : {17, 15, 18}) queue_input_after_claim(*engine, code);
  EXPECT_TRUE(monitor->written().empty());
  monitor->let_through();
  EXPECT_TRUE(testing::eventually(
      [&] {
        return monitor->written() == std::vector<std::uint16_t>{17, 15, 18};
      },
      20s));

  engine->request_stop(kStopQuit);
  for (std::thread& thread : engine->take_threads()) thread.join();
}

// The selector sleeps until a claim comes, without holding the engine: an engine let go
// without a stop ends, and its end ends the selector.
TEST(ClaimedInputs, AnEngineLetGoWithoutAStopEndsItsSelector) {
  testing::TempDir dir;
  auto monitor = std::make_shared<HeldMonitor>();
  monitor->let_through();
  EngineParts parts = testing::test_engine_parts(dir.path());
  parts.platform.displays = monitor;
  testing::add_quiet_discovery(parts);
  auto engine = std::make_shared<Engine>(std::move(parts));
  start_claimed_input_selector(engine);
  queue_input_after_claim(*engine, 17);
  ASSERT_TRUE(testing::eventually(
      [&] { return monitor->written() == std::vector<std::uint16_t>{17}; }, 20s));

  std::vector<std::thread> threads = engine->take_threads();
  std::weak_ptr<Engine> weak = engine;
  engine.reset();
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }, 20s))
      << "the selector keeps the engine";
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace veldrune
