#include "app/panes/account_section.hpp"

#include <QPushButton>

#include "app/panes/sign_in_sheet.hpp"

namespace veldrune::app {

std::string providerLabel(const std::string& provider) {
  for (const SignInProvider& p : kSignInProviders) {
    if (provider == p.id) return p.name;
  }
  return "email";
}

AccountSection::AccountSection(Model& model, QWidget* parent)
    : FormSection(tr("Account"), parent),
      model_(model),
      account_(add(new FormRow())),
      emails_(add(new FormRow())),
      box_(new UpdateEmailsBox(model, emails_)) {
  account_->setObjectName("account");
  sign_in_ = account_->addButton(tr("Sign In\u2026"), [this] { model_.setShowingSignIn(true); });
  sign_out_ = account_->addButton(tr("Sign Out"), [this] { model_.accountSignOut(); });
  delete_ = account_->addButton(tr("Delete Account\u2026"), [this] { confirmDelete(); });
  emails_->textColumn()->addWidget(box_);
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state) refresh();
  });
  // The first refresh comes from the pane once the section is in it: hidden before it has a
  // parent, it would show anyway when put in place.
}

void AccountSection::refresh() {
  const std::optional<AccountStatus>& status = model_.state().account;
  set_shown(this, status.has_value());
  if (!status) return;
  const bool in = status->signed_in;
  const bool deleting = status->busy == "deleting";
  std::vector<FormRow::Line> lines;
  if (in) {
    account_->setTitle(status->email.empty() ? tr("Signed in") : qt(status->email));
    lines.push_back({tr("Signed in with %1").arg(qt(providerLabel(status->provider)))});
  } else {
    account_->setTitle(tr("Not signed in"));
    lines.push_back({tr("Sign in with Google, Apple, Microsoft or a code sent by e-mail.")});
  }
  if (deleting) lines.push_back({tr("Deleting the account\u2026")});
  if (!status->message.empty()) lines.push_back({qt(status->message), Tone::warning});
  account_->setLines(lines);
  set_shown(sign_in_, !in);
  set_shown(sign_out_, in);
  set_shown(delete_, in);
  sign_out_->setEnabled(!deleting);
  delete_->setEnabled(!deleting);
  set_shown(emails_,
            in && status->update_emails.has_value() && !status->update_emails_text.empty());
}

void AccountSection::confirmDelete() {
  const std::optional<AccountStatus>& status = model_.state().account;
  if (!status || !status->signed_in) return;
  QString who = status->email.empty() ? tr("your account") : qt(status->email);
  bool yes =
      confirm(this, {tr("Delete the account %1?").arg(who),
                     tr("Your Halvek account is deleted for good and this computer is signed "
                        "out. Your computers keep working together on this network."),
                     tr("Delete Account"), true});
  if (yes) model_.accountDelete();
}

}  // namespace veldrune::app
