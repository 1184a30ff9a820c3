// The Desks tab of the site's administrator computer: lock desks, name them, let waiting
// computers in, remove computers, and the site-wide starting values and locks of settings. On
// any computer it also shows a computer asking to be followed as the desk administrator, with
// the policy it would impose, until the user approves it.
#pragma once

#include <optional>
#include <string>

#include "app/model/model.hpp"
#include "app/panes/form.hpp"

class QComboBox;
class QLineEdit;

namespace veldrune::app {

class DeskSection;

class DesksPane final : public Form {
  Q_OBJECT
 public:
  // A member's line: its name, and " (this computer)" for this one.
  static QString memberLabel(const AgentState::Site::Member& member);
  // "Remove" is offered for a member that is not this computer, in a desk of two or more.
  static bool removable(const AgentState::Site::Desk& desk, const AgentState::Site::Member& member);

  explicit DesksPane(Model& model, QWidget* parent = nullptr);
  void refresh();

  FormSection* adminChangeSection() const { return admin_change_; }
  FormRow* adminChangeRow() const { return admin_change_row_; }
  // The policy's settings that it sets, by key; none for a setting it leaves to each computer.
  FormRow* adminChangeSetting(const std::string& key) const { return change_rows_.find(key); }
  FormSection* notAdminSection() const { return not_admin_; }
  FormSection* desksSection() const { return desks_; }
  ToggleRow* lockRow() const { return lock_; }
  DeskSection* desk(const std::string& id) const { return desk_sections_.find(id); }
  FormSection* settingsSection() const { return settings_; }
  QComboBox* settingPicker(const std::string& key) const;
  const std::optional<std::string>& renaming() const { return renaming_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  friend class DeskSection;
  // Starts editing the desk's name; any other edit ends.
  void rename(const std::string& desk_id, const std::string& name);
  void submit_name(const std::string& desk_id);
  void refresh_admin_change(const std::optional<AgentState::Site::AdminChange>& change);

  Model& model_;
  FormSection* admin_change_;
  FormRow* admin_change_row_;
  KeyedWidgets<FormRow> change_rows_;
  FormSection* not_admin_;
  FormSection* desks_;
  ToggleRow* lock_;
  KeyedWidgets<DeskSection> desk_sections_;
  FormSection* settings_;
  QLabel* settings_note_;
  KeyedWidgets<FormRow> setting_rows_;
  std::optional<std::string> renaming_;
  QString new_name_;
  std::optional<std::string> admitting_;  // the desk whose "Let in" was pressed last
};

// One desk: its name (or the field that renames it), its members and the computers waiting
// to join.
class DeskSection final : public FormSection {
  Q_OBJECT
 public:
  DeskSection(DesksPane& pane, std::string id);
  void refresh(const AgentState::Site::Desk& desk, bool renaming, const QString& new_name);

  QLineEdit* nameField() const { return field_; }
  QPushButton* renameButton() const { return rename_; }
  QLabel* nameLabel() const { return name_; }
  FormRow* memberRow(const std::string& node_id) const { return members_.find(node_id); }
  FormRow* waitingRow(const std::string& id) const { return waiting_.find(id); }

 private:
  DesksPane& pane_;
  std::string id_;
  AgentState::Site::Desk desk_;
  QLabel* name_;
  QPushButton* rename_;
  QLineEdit* field_;
  KeyedWidgets<FormRow> members_;
  KeyedWidgets<FormRow> waiting_;
};

}  // namespace veldrune::app
