// What continuing past a wizard step sends: the step's answers compared with the engine state,
// and only what differs, each through one model action.
#pragma once

#include "app/model/model.hpp"
#include "app/wizard/wizard_model.hpp"

namespace veldrune::app {

// The working positions with every monitor of a group that has a placed member put at its
// place in that group (the editor shows those dashed beside the placed member).
Model::Positions with_group_places(const ScreenLayout& layout, const Model::Positions& working);

// Sends the answers of `step` that differ from the model's engine state. The screens step also
// takes over the editor's unapplied moves (and clears them).
void send_answers(WizardStep step, const WizardModel& wizard, Model& model);

}  // namespace veldrune::app
