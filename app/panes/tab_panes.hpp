// One function per settings tab that makes the tab's pane. The settings window calls it the
// first time the tab is shown and keeps the pane for the life of the window; a pane follows the
// model's changes in place from then on.
#pragma once

#include <QWidget>

#include "app/model/model.hpp"

namespace veldrune::app {

class FormSection;

QWidget* make_sharing_pane(Model& model, QWidget* parent);
QWidget* make_shortcuts_pane(Model& model, QWidget* parent);
QWidget* make_computers_pane(Model& model, QWidget* parent);
QWidget* make_folders_pane(Model& model, QWidget* parent);
QWidget* make_ssh_pane(Model& model, QWidget* parent);
QWidget* make_general_pane(Model& model, QWidget* parent);
QWidget* make_desks_pane(Model& model, QWidget* parent);

// Adds the rows of the Sharing pane's "Sound" section (the speakers picker and the
// shared-sound switch) to the section; they follow the state's sound section in place.
void add_sharing_sound_rows(Model& model, FormSection* section);

// A pane not built yet: its title, in the middle.
QWidget* unbuilt_pane(const char* title, QWidget* parent);

}  // namespace veldrune::app
