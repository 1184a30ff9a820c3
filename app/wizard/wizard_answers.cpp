#include "app/wizard/wizard_answers.hpp"

#include <algorithm>

#include "app/screens/desk_layout.hpp"

namespace veldrune::app {

namespace {

void send_screens(const WizardModel& wizard, Model& model) {
  const AgentState state = model.state();  // the actions below change the shown state
  if (state.screen_layout) {
    Model::Positions saved = model.deskPositions();
    Model::Positions working = model.deskEdit() ? *model.deskEdit() : saved;
    model.setDeskEdit(std::nullopt);
    Model::Positions placed = with_group_places(*state.screen_layout, working);
    if (placed != saved && !placed.empty()) model.saveScreens(placed);
  }
  for (const DeskScreen& screen : own_monitors(state)) {
    if (screen.inputs.empty()) continue;
    std::int64_t chosen = wizard.ownInputOf(screen.key);
    std::optional<DeskScreen::Input> current = screen.input(state.node_id);
    if (chosen == 0) {
      if (current && current->occupied()) model.clearPort(state.node_id);
      continue;
    }
    auto input = std::find_if(screen.inputs.begin(), screen.inputs.end(),
                              [&](const DeskScreen::Input& i) { return i.code == chosen; });
    if (input == screen.inputs.end()) continue;
    if (current && current->code == chosen && current->how == "confirmed") continue;
    model.setPort(state.node_id, model.machineName(), *input);
  }
}

void send_inputs(const WizardModel& wizard, Model& model) {
  const AgentState state = model.state();
  for (const DeskScreen& screen : own_monitors(state)) {
    for (const DeskScreen::Input& input : screen.inputs) {
      if (input.occupied()) continue;
      auto answer = wizard.emptyInput.find({screen.key, input.code});
      if (answer == wizard.emptyInput.end() || answer->second == input.empty) continue;
      model.setPortEmpty(input, screen.key, answer->second);
    }
  }
}

}  // namespace

Model::Positions with_group_places(const ScreenLayout& layout, const Model::Positions& working) {
  Model::Positions placed = working;
  for (const DeskGroup& group :
       DeskLayout::groups(layout.desk.screens, working, layout.computers)) {
    std::optional<LayoutPoint> origin = DeskLayout::origin(group, working);
    if (!origin) continue;
    for (const auto& [key, at] : DeskLayout::positions(group, *origin)) placed[key] = at;
  }
  return placed;
}

void send_answers(WizardStep step, const WizardModel& wizard, Model& model) {
  const std::optional<SoundState>& sound = model.state().sound;
  switch (step) {
    case WizardStep::screens:
      return send_screens(wizard, model);
    case WizardStep::inputs:
      return send_inputs(wizard, model);
    case WizardStep::keyboard:
      if (wizard.multiPaired != (sound && sound->multi_paired_keyboard)) {
        model.setMultiPairedKeyboard(wizard.multiPaired);
      }
      return;
    case WizardStep::sound: {
      if (!sound) return;
      SoundState engine = *sound;  // setPlaySharedAudio may change the shown state
      if (wizard.playShared != engine.play_shared_here) model.setPlaySharedAudio(wizard.playShared);
      if (model.canSendSound() && wizard.speakers != engine.speakers) {
        model.setSpeakers(wizard.speakers);
      }
      return;
    }
    case WizardStep::welcome:
    case WizardStep::join:
    case WizardStep::permissions:
    case WizardStep::others:
    case WizardStep::done:
      return;
  }
}

}  // namespace veldrune::app
