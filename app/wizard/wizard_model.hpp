// The first-run wizard's run: its stage, the steps it shows and where it is. The pages and
// the answers they hold come with the wizard's pages.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/model/agent_state.hpp"

namespace veldrune::app {

enum class WizardStep {
  welcome,
  join,
  screens,
  inputs,
  keyboard,
  sound,
  permissions,
  others,
  done
};

// "welcome", "join", ...: the step's raw value.
std::string raw_value(WizardStep step);
// The step of an exact raw value.
std::optional<WizardStep> wizard_step(const std::string& raw);

struct WizardModel {
  std::string stage = "network-first";
  std::vector<WizardStep> steps;
  int index = 0;
  bool finished = false;

  // The steps of a run for the stage ("join", anything else is "network-first"); with `all`,
  // every step of the stage whatever the state holds.
  static std::vector<WizardStep> stepsFor(const std::string& stage, const AgentState& state,
                                          bool all);
  // Starts a run at its first step.
  void reset(const std::string& stage, const AgentState& state, bool all);
  // The step shown: `done` when the index is outside the list.
  WizardStep step() const;
};

}  // namespace veldrune::app
