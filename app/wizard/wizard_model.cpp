#include "app/wizard/wizard_model.hpp"

#include <array>

namespace veldrune::app {

namespace {

constexpr std::array<const char*, 9> kRawValues = {
    "welcome", "join", "screens", "inputs", "keyboard", "sound", "permissions", "others", "done"};

}  // namespace

std::string raw_value(WizardStep step) { return kRawValues[static_cast<std::size_t>(step)]; }

std::optional<WizardStep> wizard_step(const std::string& raw) {
  for (std::size_t i = 0; i < kRawValues.size(); ++i) {
    if (raw == kRawValues[i]) return static_cast<WizardStep>(i);
  }
  return std::nullopt;
}

std::vector<WizardStep> WizardModel::stepsFor(const std::string& stage, const AgentState& state,
                                              bool all) {
  bool has_monitor = false;
  bool has_inputs = false;
  if (state.screen_layout) {
    for (const DeskScreen& screen : state.screen_layout->desk.screens) {
      if (!screen.this_) continue;
      has_monitor = true;
      has_inputs |= screen.inputs.size() >= 2;
    }
  }
  bool permissions = (state.setup && !state.setup->permission_missing.empty()) || all ||
                     (state.permissions && state.permissions->missing());
  bool sound = state.sound.has_value() || all;

  using S = WizardStep;
  std::vector<WizardStep> steps;
  if (stage == "join") {
    steps = {S::join, S::screens, S::keyboard};
  } else {
    steps = {S::welcome};
    if (has_monitor || all) steps.push_back(S::screens);
    if (has_inputs || all) steps.push_back(S::inputs);
    steps.push_back(S::keyboard);
  }
  if (sound) steps.push_back(S::sound);
  if (permissions) steps.push_back(S::permissions);
  if (stage != "join") steps.push_back(S::others);
  steps.push_back(S::done);
  return steps;
}

void WizardModel::reset(const std::string& stage_text, const AgentState& state, bool all) {
  stage = stage_text == "join" ? "join" : "network-first";
  steps = stepsFor(stage, state, all);
  index = 0;
  finished = false;
}

WizardStep WizardModel::step() const {
  if (index < 0 || index >= static_cast<int>(steps.size())) return WizardStep::done;
  return steps[static_cast<std::size_t>(index)];
}

}  // namespace veldrune::app
