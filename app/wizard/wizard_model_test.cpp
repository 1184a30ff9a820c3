#include "app/wizard/wizard_model.hpp"

#include <gtest/gtest.h>

namespace veldrune::app {
namespace {

using S = WizardStep;

TEST(WizardModel, SnapshotRunsHoldEveryStepOfTheirStage) {
  AgentState empty;
  WizardModel wizard;
  wizard.reset("join", empty, true);
  EXPECT_EQ(wizard.steps,
            (std::vector<S>{S::join, S::screens, S::keyboard, S::sound, S::permissions, S::done}));
  wizard.index = 7;
  EXPECT_EQ(wizard.step(), S::done);
  wizard.reset("done", empty, true);
  EXPECT_EQ(wizard.stage, "network-first");
  EXPECT_EQ(wizard.index, 0);
  EXPECT_EQ(wizard.steps, (std::vector<S>{S::welcome, S::screens, S::inputs, S::keyboard, S::sound,
                                          S::permissions, S::others, S::done}));
  wizard.reset("network-first", empty, false);
  EXPECT_EQ(wizard.steps, (std::vector<S>{S::welcome, S::keyboard, S::others, S::done}));
  for (S step : wizard.steps) EXPECT_EQ(wizard_step(raw_value(step)), step);
  EXPECT_EQ(wizard_step("Welcome"), std::nullopt);
}

}  // namespace
}  // namespace veldrune::app
