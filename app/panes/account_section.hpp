// The account on the General pane: signed out, "Sign In…" opens the sign-in sheet; signed in,
// the address and how it signed in, the update e-mails choice, "Sign Out" and "Delete
// Account…" (asked first). Present while the state carries an account section.
#pragma once

#include <string>

#include "app/panes/form.hpp"

namespace veldrune::app {

class UpdateEmailsBox;

// "Google", "Apple", "Microsoft", or "email" for any other provider word.
std::string providerLabel(const std::string& provider);

class AccountSection final : public FormSection {
  Q_OBJECT
 public:
  explicit AccountSection(Model& model, QWidget* parent = nullptr);
  void refresh();
  // Asks whether to delete the account, then deletes it.
  void confirmDelete();

  FormRow* accountRow() const { return account_; }
  FormRow* emailsRow() const { return emails_; }
  QPushButton* signInButton() const { return sign_in_; }
  QPushButton* signOutButton() const { return sign_out_; }
  QPushButton* deleteButton() const { return delete_; }

 private:
  Model& model_;
  FormRow* account_;
  QPushButton* sign_in_;
  QPushButton* sign_out_;
  QPushButton* delete_;
  FormRow* emails_;
  UpdateEmailsBox* box_;
};

}  // namespace veldrune::app
