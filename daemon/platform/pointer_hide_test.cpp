#include "daemon/platform/pointer_hide.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldrune {
namespace {

struct Step {
  enum Op {
    kEnable,
    kDisable,
    kSuppress,
    kUnsuppress,
    kUntilMoved,
    kNotUntilMoved,
    kMoved,
    kReset
  };
  Op op;
  PointerHide::Result expected;
};

PointerHide::Result run(PointerHide& hide, Step::Op op) {
  switch (op) {
    case Step::kEnable:
      return hide.set_enabled(true);
    case Step::kDisable:
      return hide.set_enabled(false);
    case Step::kSuppress:
      return hide.set_suppressed(true);
    case Step::kUnsuppress:
      return hide.set_suppressed(false);
    case Step::kUntilMoved:
      return hide.set_hide_until_moved(true);
    case Step::kNotUntilMoved:
      return hide.set_hide_until_moved(false);
    case Step::kMoved:
      return hide.on_mouse_moved();
    case Step::kReset:
      return hide.reset();
  }
  return PointerHide::kUnchanged;
}

constexpr auto kHide = PointerHide::kHide;
constexpr auto kShow = PointerHide::kShow;
constexpr auto kSame = PointerHide::kUnchanged;

TEST(PointerHide, SequencesAnswerWhatChangesOnScreen) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"suppression hides; until-moved is ignored while suppressed",
       {{Step::kEnable, kSame},
        {Step::kSuppress, kHide},
        {Step::kUntilMoved, kSame},
        {Step::kMoved, kSame},
        {Step::kUnsuppress, kShow}}},
      {"until-moved ends with the first move only",
       {{Step::kEnable, kSame},
        {Step::kUntilMoved, kHide},
        {Step::kMoved, kShow},
        {Step::kMoved, kSame}}},
      {"nothing hides while the setting is off",
       {{Step::kSuppress, kSame},
        {Step::kUntilMoved, kSame},
        {Step::kUnsuppress, kSame},
        {Step::kUntilMoved, kSame},
        {Step::kMoved, kSame},
        {Step::kReset, kSame}}},
      {"turning the setting on applies a pending wish, off shows again",
       {{Step::kSuppress, kSame},
        {Step::kEnable, kHide},
        {Step::kDisable, kShow},
        {Step::kEnable, kHide}}},
      {"suppression ending clears until-moved, so no stale hide returns",
       {{Step::kEnable, kSame},
        {Step::kUntilMoved, kHide},
        {Step::kSuppress, kSame},
        {Step::kUnsuppress, kShow},
        {Step::kMoved, kSame}}},
      {"reset shows a hidden pointer",
       {{Step::kEnable, kSame},
        {Step::kSuppress, kHide},
        {Step::kReset, kShow},
        {Step::kReset, kSame}}},
      {"until-moved turned off before any move shows again",
       {{Step::kEnable, kSame}, {Step::kUntilMoved, kHide}, {Step::kNotUntilMoved, kShow}}},
  };
  for (const auto& c : cases) {
    PointerHide hide;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(run(hide, c.steps[i].op), c.steps[i].expected) << c.name << ", step " << i;
    }
  }
}

TEST(PointerHide, FlagsFollowTheOperations) {
  PointerHide hide;
  hide.set_enabled(true);
  hide.set_suppressed(true);
  hide.set_hide_until_moved(true);
  EXPECT_FALSE(hide.until_moved());
  EXPECT_TRUE(hide.applied());
  hide.set_suppressed(false);
  hide.set_hide_until_moved(true);
  EXPECT_TRUE(hide.until_moved());
  hide.reset();
  EXPECT_FALSE(hide.until_moved());
  EXPECT_FALSE(hide.suppressed());
  EXPECT_FALSE(hide.applied());
  EXPECT_TRUE(hide.enabled());
}

}  // namespace
}  // namespace veldrune
