// The first-run wizard's run: its stage, the steps it shows, where it is, and the answers the
// person gave on its pages that are not sent yet. It sends nothing itself: the window's
// Continue compares the answers with the engine state and sends what differs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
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

// This computer's monitors of the state's desk, in the document's order.
std::vector<DeskScreen> own_monitors(const AgentState& state);

struct WizardModel {
  // One input of one monitor. Two monitors of one model have inputs of the same codes, so an
  // answer about an input is kept per monitor.
  using InputKey = std::pair<std::string, std::int64_t>;  // monitor key, input code

  std::string stage = "network-first";
  std::vector<WizardStep> steps;
  int index = 0;
  // Per monitor key, the input code this computer is on; 0 (or no entry) for none.
  std::map<std::string, std::int64_t> ownInput;
  // Per monitor input, true when nothing is connected to it.
  std::map<InputKey, bool> emptyInput;
  bool multiPaired = false;
  bool playShared = false;
  std::string speakers;  // node id; empty for automatic
  // The run ended (Done, or the window closed) and "setup_done" went out for it.
  bool finished = false;

  // The steps of a run for the stage ("join", anything else is "network-first"); with `all`,
  // every step of the stage whatever the state holds.
  static std::vector<WizardStep> stepsFor(const std::string& stage, const AgentState& state,
                                          bool all);
  // Starts a run at its first step, with the answers read from the state.
  void reset(const std::string& stage, const AgentState& state, bool all);
  // The step shown: `done` when the index is outside the list.
  WizardStep step() const;

  // The own input chosen for a monitor, 0 for none.
  std::int64_t ownInputOf(const std::string& screen_key) const;
  // The answer about an input of a monitor, else what the state says.
  bool emptyInputOf(const std::string& screen_key, const DeskScreen::Input& input) const;

  // What the button bar offers on the current step.
  bool isLast() const { return index >= static_cast<int>(steps.size()) - 1; }
  bool offersBack() const { return index >= 1; }
  bool offersSkip() const {
    return !isLast() && step() != WizardStep::welcome && step() != WizardStep::join;
  }
};

}  // namespace veldrune::app
