#include "core/input_replay.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

TEST(SequenceWindow, ToleratesLossAndReorderingButNotRepeats) {
  struct Step {
    std::uint32_t seq;
    std::chrono::milliseconds at;
    bool accepted;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in order", {{1, 0ms, true}, {2, 1ms, true}, {3, 2ms, true}}},
      {"the same number twice", {{5, 0ms, true}, {5, 1ms, false}}},
      {"lost packets", {{1, 0ms, true}, {40, 1ms, true}, {41, 2ms, true}}},
      {"out of order, each once",
       {{10, 0ms, true}, {12, 1ms, true}, {11, 2ms, true}, {11, 3ms, false}, {12, 4ms, false}}},
      {"255 behind is still in the window", {{300, 0ms, true}, {45, 1ms, true}, {45, 2ms, false}}},
      {"256 behind is not", {{300, 0ms, true}, {44, 1ms, false}}},
      {"300 behind without a pause", {{1000, 0ms, true}, {700, 500ms, false}}},
      {"a restarted capture after a pause",
       {{90'000, 0ms, true}, {1, 1000ms, true}, {2, 1001ms, true}, {1, 1002ms, false}}},
      {"a pause alone does not reopen the window",
       {{500, 0ms, true}, {499, 1ms, true}, {499, 5000ms, false}, {500, 5000ms, false}}},
      {"wrapping around 2^32",
       {{0xFFFFFFFE, 0ms, true},
        {0xFFFFFFFF, 1ms, true},
        {0, 2ms, true},
        {0xFFFFFFFF, 3ms, false}}},
      {"far behind after a jump ahead",
       {{1, 0ms, true}, {1000, 1ms, true}, {999, 2ms, true}, {1, 3ms, false}}},
      {"moving by 64 and by 65 keeps the marks",
       {{100, 0ms, true},
        {164, 1ms, true},
        {229, 2ms, true},
        {100, 3ms, false},
        {164, 4ms, false},
        {101, 5ms, true}}},
  };
  for (const Case& c : cases) {
    SequenceWindow window;
    TimePoint start{};
    for (const Step& s : c.steps) {
      EXPECT_EQ(window.accept(s.seq, start + s.at), s.accepted) << c.what << ": seq " << s.seq;
    }
  }
}

TEST(ReplayGuard, KeysAreRefusedAgainEvenAfterARestartedRun) {
  ReplayGuard guard;
  const IpAddress a = IpAddress::v4(10, 0, 0, 1);
  InputPairKey key{};
  key.fill(1);
  auto tag_of = [](std::uint8_t n) {
    PacketTag t{};
    t.fill(n);
    return t;
  };
  const InputEvent key_down{.seq = 7, .type = InputEvent::kKeyDown, .vk = 0x41};
  TimePoint t{};
  EXPECT_TRUE(guard.accept(a, key, key_down, tag_of(1), t));
  EXPECT_FALSE(guard.accept(a, key, key_down, tag_of(1), t + 1ms)) << "replayed at once";

  // The sender moves far ahead, falls silent, and the old key-down comes back: its number is
  // far behind after a pause, which would start a new run, but its tag is remembered.
  EXPECT_TRUE(
      guard.accept(a, key, {.seq = 5000, .type = InputEvent::kMoveRelative}, tag_of(2), t + 2ms));
  EXPECT_FALSE(guard.accept(a, key, key_down, tag_of(1), t + 30s));

  // A genuinely restarted sender (new packets, new tags) is accepted.
  EXPECT_TRUE(guard.accept(a, key, {.seq = 1, .type = InputEvent::kKeyDown, .vk = 0x42}, tag_of(3),
                           t + 31s));
  EXPECT_TRUE(
      guard.accept(a, key, {.seq = 2, .type = InputEvent::kKeyUp, .vk = 0x42}, tag_of(4), t + 31s));

  // After the tag's lifetime the memory lets go; the window still refuses the number.
  EXPECT_FALSE(guard.accept(a, key, {.seq = 2, .type = InputEvent::kKeyUp, .vk = 0x42}, tag_of(4),
                            t + 31s + kTagLifetime));
}

TEST(ReplayGuard, SendersAreKeptApartAndBounded) {
  ReplayGuard guard;
  InputPairKey k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  const InputEvent move{.seq = 10, .type = InputEvent::kMoveRelative};
  TimePoint t{};
  EXPECT_TRUE(guard.accept(IpAddress::v4(10, 0, 0, 1), k1, move, {}, t));
  EXPECT_TRUE(guard.accept(IpAddress::v4(10, 0, 0, 2), k1, move, {}, t)) << "another address";
  EXPECT_TRUE(guard.accept(IpAddress::v4(10, 0, 0, 1), k2, move, {}, t)) << "another key";
  auto mapped = IpAddress::parse("::ffff:10.0.0.1");
  ASSERT_TRUE(mapped);
  EXPECT_FALSE(guard.accept(*mapped, k1, move, {}, t)) << "a mapped address is the same sender";

  for (std::uint8_t i = 0; i < 200; ++i) {
    guard.accept(IpAddress::v4(10, 1, 0, i), k1, move, {}, t + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(guard.senders(), kTrackedSenders);
}

}  // namespace
}  // namespace veldrune
