#include "core/input/input_send_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace veldrune {
namespace {

InputEvent move(std::uint32_t seq, std::int32_t dx, std::int32_t dy = 0) {
  return {.seq = seq, .type = InputEvent::kMoveRelative, .dx = dx, .dy = dy};
}

TEST(InputSendQueue, KeysOvertakeMovesAndMovesMergeWithoutLosingMotion) {
  InputSendQueue queue;
  for (std::uint32_t i = 1; i <= 10; ++i) queue.push(move(i, 1, -2));
  queue.push({.seq = 11, .type = InputEvent::kKeyDown, .vk = 0x41});
  queue.push({.seq = 12, .type = InputEvent::kKeyUp, .vk = 0x41});

  EXPECT_EQ(queue.take()->seq, 11u) << "a key queued after ten moves goes first";
  EXPECT_EQ(queue.take()->seq, 12u);
  auto merged = queue.take();
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->type, InputEvent::kMoveRelative);
  EXPECT_EQ(merged->dx, 10);
  EXPECT_EQ(merged->dy, -20);
  EXPECT_EQ(merged->seq, 10u);

  // A hundred moves while the sender is busy: one packet carrying all of their motion.
  for (std::uint32_t i = 1; i <= 100; ++i) queue.push(move(100 + i, static_cast<std::int32_t>(i)));
  auto all = queue.take();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->dx, 5050);
  EXPECT_EQ(all->seq, 200u);
}

TEST(InputSendQueue, StopEndsAWaitingTakeAndDropsWhatIsQueued) {
  InputSendQueue queue;
  std::optional<InputEvent> taken = InputEvent{};
  std::thread sender([&] { taken = queue.take(); });
  queue.stop();
  sender.join();
  EXPECT_FALSE(taken);
  queue.push(move(1, 5));
  EXPECT_FALSE(queue.take());
  EXPECT_FALSE(queue.running());
}

TEST(InputSendQueue, ATakeWithADeadlineComesBackEmptyAndStillRunning) {
  InputSendQueue queue;
  EXPECT_FALSE(queue.take(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  EXPECT_TRUE(queue.running());
  queue.push(move(1, 5));
  auto taken = queue.take(std::chrono::steady_clock::now());
  ASSERT_TRUE(taken) << "what is queued is taken at once";
  EXPECT_EQ(taken->dx, 5);
}

TEST(InputSendQueue, ANudgeEndsOneWaitWithNothingQueued) {
  InputSendQueue queue;
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  bool woke = false;
  std::thread sender([&] { woke = queue.wait(far); });
  queue.nudge();
  sender.join();  // a wait the nudge did not end would hang here
  EXPECT_TRUE(woke);
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.wait(std::chrono::steady_clock::now())) << "one nudge, one wait";
}

}  // namespace
}  // namespace veldrune
