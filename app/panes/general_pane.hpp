// The General tab: updates, the account, opening at login, settings sync with backup and
// restore, typing at the login screen from the other computers, setup again, About and Quit.
// Sections come and go with the engine's state.
#pragma once

#include <QDate>
#include <optional>
#include <string>

#include "app/model/model.hpp"
#include "app/panes/form.hpp"

namespace veldrune::app {

class AccountSection;
class UpdateSection;
class UpdatesChoiceSection;

class GeneralPane final : public Form {
  Q_OBJECT
 public:
  // "Veldrune settings 2026-12-16.json".
  static std::string backupName(const QDate& day);
  // The text under the helper's warning: `may_type` false and absent differ by the last
  // sentence.
  static QString approvalText(const std::optional<bool>& may_type);

  explicit GeneralPane(Model& model, QWidget* parent = nullptr);
  void refresh();

  // Asks for a file and backs the settings up to it.
  void chooseBackup();
  // Asks for a backup, then whether to replace the settings with it.
  void chooseRestore();

  ManagedNote* managedNote() const { return note_; }
  UpdateSection* updateSection() const { return update_; }
  UpdatesChoiceSection* updatesChoice() const { return choice_; }
  AccountSection* accountSection() const { return account_; }
  FormSection* loginSection() const { return login_; }
  ToggleRow* openAtLogin() const { return open_at_login_; }
  FormRow* approvalRow() const { return approval_; }
  FormSection* syncSection() const { return sync_; }
  ToggleRow* syncToggle() const { return sync_toggle_; }
  FormRow* backupRow() const { return backup_; }
  FormSection* signinSection() const { return signin_; }
  ToggleRow* signinToggle() const { return signin_toggle_; }
  FormRow* readyRow() const { return ready_; }
  FormRow* helperRow() const { return helper_; }
  FormRow* removeRow() const { return remove_; }
  FormRow* signinMessageRow() const { return signin_message_; }
  FormSection* setupSection() const { return setup_; }
  FormRow* aboutRow() const { return about_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  Model& model_;
  ManagedNote* note_;
  UpdateSection* update_;
  UpdatesChoiceSection* choice_;
  AccountSection* account_;
  FormSection* login_;
  ToggleRow* open_at_login_;
  FormRow* approval_;
  FormSection* sync_;
  ToggleRow* sync_toggle_;
  FormRow* backup_;
  FormSection* signin_;
  ToggleRow* signin_toggle_;
  FormRow* ready_;
  FormRow* helper_;
  FormRow* remove_;
  FormRow* signin_message_;
  FormSection* setup_;
  FormSection* about_section_;
  FormRow* about_;
};

}  // namespace veldrune::app
