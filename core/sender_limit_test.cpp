#include "core/sender_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldrune {
namespace {

using namespace std::chrono_literals;

TEST(SenderLimit, OneEventPerSenderAndIntervalWithinItsCapacity) {
  const SteadyTime start{};
  struct Step {
    const char* what;
    const char* sender;
    std::chrono::milliseconds at;
    bool admitted;
  };
  const Step steps[] = {
      {"a first event", "a", 0ms, true},
      {"again within the interval", "a", 999ms, false},
      {"another sender meanwhile", "b", 999ms, true},
      {"once the interval is over", "a", 1000ms, true},
      {"counted from the last one let through", "a", 1999ms, false},
      {"a third sender fills the list", "c", 2000ms, true},
      // Full: the intervals of a and b are over, so they make room; nobody recent is forgotten.
      {"a fourth sender", "d", 2000ms, true},
      {"c is still remembered", "c", 2500ms, false},
      {"a fifth sender", "e", 2500ms, true},
      // Full with c, d and e all recent: c, let through longest ago (with d), is forgotten.
      {"a sixth sender", "f", 2600ms, true},
      {"a forgotten sender counts as new", "c", 2700ms, true},
      {"a remembered one does not", "e", 2700ms, false},
  };
  SenderLimit limit(1000ms, 3);
  for (const Step& step : steps) {
    EXPECT_EQ(limit.admit(step.sender, start + step.at), step.admitted) << step.what;
  }
}

TEST(SenderLimit, AFloodOfNewSendersStaysWithinTheCapacity) {
  SenderLimit limit(10s, 16);
  SteadyTime now{};
  for (int i = 0; i < 1000; ++i) {
    now += 1ms;
    EXPECT_TRUE(limit.admit("made-up-" + std::to_string(i), now));
  }
  // Of the flood, only the last sixteen are remembered.
  EXPECT_FALSE(limit.admit("made-up-999", now));
  EXPECT_FALSE(limit.admit("made-up-984", now));
  EXPECT_TRUE(limit.admit("made-up-0", now));
}

}  // namespace
}  // namespace veldrune
