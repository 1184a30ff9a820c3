#include "app/wizard/wizard_model.hpp"

#include <algorithm>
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

std::vector<DeskScreen> own_monitors(const AgentState& state) {
  std::vector<DeskScreen> mine;
  if (!state.screen_layout) return mine;
  for (const DeskScreen& screen : state.screen_layout->desk.screens) {
    if (screen.this_) mine.push_back(screen);
  }
  return mine;
}

std::vector<WizardStep> WizardModel::stepsFor(const std::string& stage, const AgentState& state,
                                              bool all) {
  std::vector<DeskScreen> mine = own_monitors(state);
  bool has_monitor = !mine.empty();
  bool has_inputs = std::any_of(mine.begin(), mine.end(),
                                [](const DeskScreen& screen) { return screen.inputs.size() >= 2; });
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
  ownInput.clear();
  emptyInput.clear();
  multiPaired = state.sound ? state.sound->multi_paired_keyboard : false;
  playShared = state.sound ? state.sound->play_shared_here : false;
  speakers = state.sound ? state.sound->speakers : std::string();
  for (const DeskScreen& screen : own_monitors(state)) {
    if (screen.inputs.empty()) continue;
    std::string me = state.node_id;
    for (const DeskScreen::Computer& computer : screen.computers) {
      if (computer.this_) {
        me = computer.node_id;
        break;
      }
    }
    std::optional<DeskScreen::Input> current = screen.input(me);
    ownInput[screen.key] = current && current->occupied() ? current->code : 0;
    for (const DeskScreen::Input& input : screen.inputs) {
      emptyInput[{screen.key, input.code}] = input.empty;
    }
  }
}

std::int64_t WizardModel::ownInputOf(const std::string& screen_key) const {
  auto found = ownInput.find(screen_key);
  return found == ownInput.end() ? 0 : found->second;
}

bool WizardModel::emptyInputOf(const std::string& screen_key,
                               const DeskScreen::Input& input) const {
  auto found = emptyInput.find({screen_key, input.code});
  return found == emptyInput.end() ? input.empty : found->second;
}

WizardStep WizardModel::step() const {
  if (index < 0 || index >= static_cast<int>(steps.size())) return WizardStep::done;
  return steps[static_cast<std::size_t>(index)];
}

}  // namespace veldrune::app
