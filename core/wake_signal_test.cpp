#include "core/wake_signal.hpp"

#include <gtest/gtest.h>

#include <future>

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using Woken = WakeSignal::Woken;

// What one sleep answers after the signals raised before it, and what the next one answers.
TEST(WakeSignal, EachSleepTakesUpWhatWasRaisedBeforeIt) {
  struct Case {
    const char* what;
    bool ring, nudge, close;
    Woken first, second;
  } cases[] = {
      {"nothing", false, false, false, Woken::kTimeUp, Woken::kTimeUp},
      {"a ring", true, false, false, Woken::kRung, Woken::kTimeUp},
      {"a nudge", false, true, false, Woken::kNudged, Woken::kTimeUp},
      {"a ring and a nudge: the ring's work covers both", true, true, false, Woken::kRung,
       Woken::kTimeUp},
      {"a close outlasts a ring", true, false, true, Woken::kClosed, Woken::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WakeSignal wake;
    if (c.nudge) wake.nudge();
    if (c.ring) wake.ring();
    if (c.close) wake.close();
    EXPECT_EQ(wake.wait_for(0ms), c.first);
    EXPECT_EQ(wake.wait_for(0ms), c.second);
  }
}

TEST(WakeSignal, ANudgeEndsALongSleepAtOnce) {
  WakeSignal wake;
  auto slept = std::async(std::launch::async, [&] { return wake.wait_for(1h); });
  // Whether the nudge comes before or during the sleep, the sleep ends with it.
  wake.nudge();
  const bool ended = slept.wait_for(10s) == std::future_status::ready;
  wake.close();  // a sleep the nudge missed ends here, not an hour later
  EXPECT_TRUE(ended);
  EXPECT_EQ(slept.get(), ended ? Woken::kNudged : Woken::kClosed);
}

}  // namespace
}  // namespace veldrune
