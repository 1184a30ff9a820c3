// The account sign-in sheet: a provider in the browser, or a 6-digit code sent by e-mail. It
// does no network work of its own: each step is a command to the engine, and the sheet redraws
// from the account section of each new state document. Also the provider marks and the
// update e-mails check box of a signed-in account.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <string>

#include "app/model/model.hpp"

namespace veldrune::app {

class Spinner;
class WideButton;

// The identifiers the engine takes and the names shown, in the order offered.
struct SignInProvider {
  const char* id;
  const char* name;
};
inline constexpr SignInProvider kSignInProviders[] = {
    {"google", "Google"}, {"apple", "Apple"}, {"microsoft", "Microsoft"}};

class SignInSheet final : public QDialog {
  Q_OBJECT
 public:
  enum class Step { browser, provider, email };

  // `emailStep` opens the sheet at its e-mail step.
  SignInSheet(Model& model, bool emailStep, QWidget* parent = nullptr);

  Step step() const;
  // A code has gone out (the engine says so) and one is being checked.
  bool codeSent() const;
  bool checking() const;
  // Where the code went: the engine's address, else the typed one without surrounding blanks.
  std::string sentTo() const;
  // The code's ASCII digits, in order; anything else is dropped.
  static std::string codeDigits(const std::string& typed);
  // Sends the code to the typed address when it holds an "@".
  void sendCode();
  // Signs in with the sent-to address and the code when it has six digits.
  void signIn();
  // Cancels what the engine is doing for the account, if anything, and closes the sheet.
  void closeSheet();

  void refresh();
  // Escape: on the browser step it stops the wait and keeps the sheet; elsewhere it closes.
  void reject() override;

 private:
  AccountStatus account() const;

  Model& model_;
  bool emailStep_;
  QWidget* browser_;
  QWidget* providers_;
  QLabel* providerMessage_;
  QWidget* emailSteps_;
  QLineEdit* email_;
  QLabel* sentText_;
  QLineEdit* code_;
  QLabel* emailMessage_;
  WideButton* sendCode_;
  WideButton* signingIn_;
  WideButton* signIn_;
  QLabel* noAccount_;
  QPushButton* newCode_;
};

// A provider's 16-point mark: "apple" and "email" are drawn; others are the pictures
// ":/veldrune/signin-PROVIDER.png", and a blank square when there is none.
class ProviderMark final : public QLabel {
  Q_OBJECT
 public:
  explicit ProviderMark(const std::string& provider, QWidget* parent = nullptr);

 protected:
  // The drawn marks take the button's text colour, light or dark.
  void changeEvent(QEvent* event) override;

 private:
  void draw();
  std::string provider_;
};

// The signed-in account's choice about update e-mails, with the failure of its last change.
// It shows nothing unless the account is signed in and the account service offers the choice.
class UpdateEmailsBox final : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateEmailsBox(Model& model, QWidget* parent = nullptr);
  void refresh();
  QCheckBox* box() const { return box_; }

 private:
  Model& model_;
  QCheckBox* box_;
  QLabel* message_;
};

}  // namespace veldrune::app
