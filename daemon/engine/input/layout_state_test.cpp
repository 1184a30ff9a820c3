#include "daemon/engine/input/layout_state.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace veldrune {
namespace {

using namespace std::chrono_literals;

TEST(LayoutState, LogThrottlePassesAKeyOncePerFiveWholeSeconds) {
  SteadyTime now{};
  LayoutState state("me", "/nowhere/screen-layout.json", Layout{}, [&] { return now; });
  EXPECT_TRUE(state.log_throttle("button"));
  now += 4900ms;
  EXPECT_FALSE(state.log_throttle("button"));
  EXPECT_TRUE(state.log_throttle("edge-ignored")) << "keys are throttled apart";
  now += 100ms;
  EXPECT_TRUE(state.log_throttle("button")) << "5.0 s after it last passed";
  now += 4999ms;
  EXPECT_FALSE(state.log_throttle("button"));
}

TEST(LayoutState, InjectedMotionSaturatesAndIgnoresOtherEvents) {
  LayoutState state("me", "/nowhere/screen-layout.json", Layout{});
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  state.note_injected_motion({.type = InputEvent::kMoveRelative, .dx = 5, .dy = -5});
  state.note_injected_motion({.type = InputEvent::kMoveRelative, .dx = kMax, .dy = kMin});
  state.note_injected_motion({.type = InputEvent::kMoveAbsolute, .dx = 9, .dy = 9});
  state.note_injected_motion({.type = InputEvent::kKeyDown, .dx = 9, .dy = 9});
  PointerWatch watch = state.pointer_watch.get();
  EXPECT_EQ(watch.dx, kMax);
  EXPECT_EQ(watch.dy, kMin);
  state.note_injected_motion({.type = InputEvent::kMoveRelative, .dx = -1, .dy = 1});
  watch = state.pointer_watch.get();
  EXPECT_EQ(watch.dx, kMax - 1);
  EXPECT_EQ(watch.dy, kMin + 1);
}

// The worker looks at the pointer when the controller moves it, once per batch of motion it
// has not taken up yet; nothing else the controller sends wakes it.
TEST(LayoutState, InjectedMotionNudgesTheWorkerOncePerBatch) {
  using Woken = WakeSignal::Woken;
  LayoutState state("me", "/nowhere/screen-layout.json", Layout{});
  state.note_injected_motion({.type = InputEvent::kKeyDown, .dx = 9, .dy = 9});
  EXPECT_EQ(state.worker_wake.wait_for(0ms), Woken::kTimeUp) << "a key";
  state.note_injected_motion({.type = InputEvent::kMoveRelative, .dx = 3, .dy = 0});
  state.note_injected_motion({.type = InputEvent::kMoveRelative, .dx = 4, .dy = 1});
  EXPECT_EQ(state.worker_wake.wait_for(0ms), Woken::kNudged);
  state.note_injected_motion({.type = InputEvent::kMoveRelative, .dx = 1, .dy = 1});
  EXPECT_EQ(state.worker_wake.wait_for(0ms), Woken::kTimeUp) << "motion still waiting";
  state.pointer_watch.with([](PointerWatch& w) { w.dx = w.dy = 0; });  // the worker took it
  state.note_injected_motion({.type = InputEvent::kMoveRelative, .dx = 0, .dy = -2});
  EXPECT_EQ(state.worker_wake.wait_for(0ms), Woken::kNudged);
}

TEST(LayoutState, ModifierBits) {
  struct Case {
    std::uint16_t vk;
    std::uint8_t bit;
  };
  const Case cases[] = {{0x10, 4}, {0xA0, 4}, {0xA1, 4}, {0x11, 1}, {0xA2, 1}, {0xA3, 1},
                        {0x12, 2}, {0xA4, 2}, {0xA5, 2}, {0x5B, 8}, {0x5C, 8}, {0x14, 0},
                        {0x41, 0}, {0x5D, 0}};
  for (const Case& c : cases) EXPECT_EQ(modifier_bit(c.vk), c.bit) << c.vk;
}

TEST(LayoutState, InstallsCountForCachesAndCopiesAreIndependent) {
  Layout layout;
  layout.placements["a"] = {0, 0, "K"};
  LayoutState state("me", "/nowhere/screen-layout.json", layout);
  EXPECT_EQ(state.installs(), 0u);
  Layout copy = state.current_screen_layout();
  copy.placements["b"] = {1, 1, "L"};
  EXPECT_EQ(state.current_screen_layout(), layout);
  state.install_layout(copy);
  EXPECT_EQ(state.installs(), 1u);
  EXPECT_TRUE(state.read_layout([](const Layout& l) { return layout_includes(l, "b"); }));
}

}  // namespace
}  // namespace veldrune
