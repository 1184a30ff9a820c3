#include "app/panes/sign_in_sheet.hpp"

#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPixmap>
#include <QVBoxLayout>

#include "app/panes/form.hpp"
#include "app/panes/symbols.hpp"

namespace veldrune::app {

namespace {

std::string trim_blanks(const std::string& text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A provider's mark beside its text, centred in the button.
QWidget* mark_and_text(const std::string& provider, const QString& text, int spacing = 8) {
  auto* label = new QWidget;
  auto* row = new QHBoxLayout(label);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  row->addWidget(new ProviderMark(provider, label));
  row->addWidget(new QLabel(text, label));
  return label;
}

QLabel* wrapping(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setFont(callout_font(label->font()));
  return label;
}

}  // namespace

SignInSheet::SignInSheet(Model& model, bool emailStep, QWidget* parent)
    : QDialog(parent), model_(model), emailStep_(emailStep) {
  setWindowTitle(tr("Sign In"));
  setObjectName("signInSheet");
  setMinimumWidth(400);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 22);
  column->setSpacing(16);

  auto* heading = new QLabel(tr("Sign in or create an Halvek account"), this);
  heading->setFont(headline_font(heading->font()));
  column->addWidget(heading);

  // The browser step.
  browser_ = new QWidget(this);
  {
    auto* stack = new QVBoxLayout(browser_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto* waiting = new QHBoxLayout();
    waiting->setContentsMargins(0, 8, 0, 8);
    waiting->setSpacing(8);
    waiting->addStretch(1);
    waiting->addWidget(new Spinner(browser_));
    waiting->addWidget(new QLabel(tr("Signing In…"), browser_));
    waiting->addStretch(1);
    stack->addLayout(waiting);
    stack->addWidget(new WideButton(tr("Cancel"), false, [this] { model_.accountCancel(); }));
  }
  column->addWidget(browser_);

  // The provider step.
  providers_ = new QWidget(this);
  {
    auto* stack = new QVBoxLayout(providers_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    for (const SignInProvider& provider : kSignInProviders) {
      QString text = tr("Continue with %1").arg(QString::fromUtf8(provider.name));
      std::string id = provider.id;
      stack->addWidget(new WideButton(
          text, false, [this, id] { model_.accountSignIn(id); }, mark_and_text(id, text),
          providers_));
    }
    QString email = tr("Continue with Email");
    stack->addWidget(new WideButton(
        email, false,
        [this] {
          emailStep_ = true;
          refresh();
          email_->setFocus();
        },
        mark_and_text("email", email), providers_));
    providerMessage_ = wrapping(providers_);
    providerMessage_->setObjectName("providerMessage");
    set_tone(providerMessage_, Tone::secondary);
    stack->addWidget(providerMessage_);
    stack->addSpacing(8);
    stack->addWidget(new WideButton(
        tr("Cancel"), false, [this] { closeSheet(); }, providers_));
  }
  column->addWidget(providers_);

  // The e-mail steps.
  emailSteps_ = new QWidget(this);
  {
    auto* stack = new QVBoxLayout(emailSteps_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    email_ = new QLineEdit(emailSteps_);
    email_->setPlaceholderText(tr("Email Address"));
    email_->setAccessibleName(tr("Email Address"));
    stack->addWidget(email_);
    sentText_ = new QLabel(emailSteps_);
    sentText_->setWordWrap(true);
    sentText_->setTextFormat(Qt::PlainText);
    stack->addWidget(sentText_);
    code_ = new QLineEdit(emailSteps_);
    code_->setPlaceholderText(tr("6-digit code"));
    code_->setAccessibleName(tr("Code"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(code_->font().pointSizeF() * 1.4);
    code_->setFont(mono);
    stack->addWidget(code_);
    emailMessage_ = wrapping(emailSteps_);
    emailMessage_->setObjectName("emailMessage");
    set_tone(emailMessage_, Tone::error);
    stack->addWidget(emailMessage_);

    stack->addSpacing(8);
    sendCode_ = new WideButton(
        tr("Send Code"), true, [this] { sendCode(); }, emailSteps_);
    stack->addWidget(sendCode_);
    auto* busy = new QWidget;
    auto* busy_row = new QHBoxLayout(busy);
    busy_row->setContentsMargins(0, 0, 0, 0);
    busy_row->setSpacing(6);
    busy_row->addWidget(new Spinner(busy));
    busy_row->addWidget(new QLabel(tr("Signing In…"), busy));
    signingIn_ = new WideButton(
        tr("Signing In…"), true, [] {}, busy, emailSteps_);
    signingIn_->setEnabled(false);
    stack->addWidget(signingIn_);
    signIn_ = new WideButton(
        tr("Sign In"), true, [this] { signIn(); }, emailSteps_);
    stack->addWidget(signIn_);
    noAccount_ = wrapping(emailSteps_);
    noAccount_->setObjectName("noAccount");
    noAccount_->setText(tr("Signing in isn't available: the engine reports no account service."));
    set_tone(noAccount_, Tone::secondary);
    stack->addWidget(noAccount_);
    newCode_ = new QPushButton(tr("Send a New Code"), emailSteps_);
    newCode_->setFlat(true);
    newCode_->setAutoDefault(false);
    newCode_->setCursor(Qt::PointingHandCursor);
    set_tone(newCode_, Tone::link);
    connect(newCode_, &QPushButton::clicked, this, [this] { model_.accountEmailCode(sentTo()); });
    stack->addWidget(newCode_, 0, Qt::AlignHCenter);
    stack->addSpacing(8);
    stack->addWidget(new WideButton(
        tr("Cancel"), false, [this] { closeSheet(); }, emailSteps_));
  }
  column->addWidget(emailSteps_);
  column->addStretch(1);

  connect(email_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(code_, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state) refresh();
  });
  refresh();
}

AccountStatus SignInSheet::account() const {
  return model_.state().account.value_or(AccountStatus{});
}

SignInSheet::Step SignInSheet::step() const {
  AccountStatus status = account();
  if (status.busy == "browser") return Step::browser;
  if (emailStep_ || codeSent()) return Step::email;
  return Step::provider;
}

bool SignInSheet::codeSent() const {
  AccountStatus status = account();
  return status.busy == "code_sent" || status.busy == "checking" || !status.code_sent_to.empty();
}

bool SignInSheet::checking() const { return account().busy == "checking"; }

std::string SignInSheet::sentTo() const {
  AccountStatus status = account();
  if (!status.code_sent_to.empty()) return status.code_sent_to;
  return trim_blanks(email_->text().toStdString());
}

std::string SignInSheet::codeDigits(const std::string& typed) {
  std::string digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

void SignInSheet::sendCode() {
  std::string address = trim_blanks(email_->text().toStdString());
  if (address.find('@') == std::string::npos || !model_.state().account) return;
  model_.accountEmailCode(address);
}

void SignInSheet::signIn() {
  std::string digits = codeDigits(code_->text().toStdString());
  if (digits.size() != 6 || !model_.state().account || checking()) return;
  model_.accountEmailSignIn(sentTo(), digits);
}

void SignInSheet::closeSheet() {
  const std::optional<AccountStatus>& status = model_.state().account;
  if (status && !status->busy.empty()) model_.accountCancel();
  model_.closeSignIn();
  QDialog::reject();
}

void SignInSheet::reject() {
  if (!model_.showingSignIn()) {
    // The model closed the sheet (Cancel, or the account signed in).
    QDialog::reject();
    return;
  }
  if (step() == Step::browser) {
    model_.accountCancel();
    return;
  }
  closeSheet();
}

void SignInSheet::refresh() {
  AccountStatus status = account();
  Step now = step();
  set_shown(browser_, now == Step::browser);
  set_shown(providers_, now == Step::provider);
  set_shown(emailSteps_, now == Step::email);

  set_text(providerMessage_, qt(status.message));
  set_shown(providerMessage_, !status.message.empty());

  bool sent = codeSent();
  bool busy = checking();
  set_shown(email_, !sent);
  set_shown(sentText_, sent);
  if (sent) {
    std::string address =
        !status.code_sent_to.empty() ? status.code_sent_to : email_->text().toStdString();
    set_text(sentText_,
             tr("We've sent a 6-digit code to %1. It works for 15 minutes.").arg(qt(address)));
  }
  set_shown(code_, sent);
  code_->setEnabled(!busy);
  set_text(emailMessage_, qt(status.message));
  set_shown(emailMessage_, !status.message.empty());

  set_shown(sendCode_, !sent);
  bool has_account = model_.state().account.has_value();
  sendCode_->setEnabled(has_account && email_->text().contains('@'));
  set_shown(signingIn_, sent && busy);
  set_shown(signIn_, sent && !busy);
  signIn_->setEnabled(has_account && codeDigits(code_->text().toStdString()).size() == 6);
  // Without the engine's account service neither the code nor the sign-in can go.
  set_shown(noAccount_, !busy && !has_account);
  set_shown(newCode_, sent);
  newCode_->setEnabled(!busy);

  // Return presses the one prominent button in view.
  if (now == Step::email) {
    WideButton* prominent = !sent ? sendCode_ : busy ? signingIn_ : signIn_;
    if (!prominent->isDefault()) prominent->setDefault(true);
  }
}

// --- ProviderMark

ProviderMark::ProviderMark(const std::string& provider, QWidget* parent)
    : QLabel(parent), provider_(provider) {
  setFixedSize(16, 16);
  setAlignment(Qt::AlignCenter);
  draw();
}

void ProviderMark::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) draw();
}

void ProviderMark::draw() {
  const std::string& provider = provider_;
  QColor ink = palette().color(QPalette::ButtonText);
  if (provider == "apple") {
    setPixmap(symbol(Symbol::apple, 15, ink));
  } else if (provider == "email") {
    setPixmap(symbol(Symbol::envelope, 13, ink));
  } else {
    if (!pixmap().isNull()) return;  // a picture of its own colours
    QPixmap picture(QString::fromStdString(":/veldrune/signin-" + provider + ".png"));
    if (!picture.isNull()) {
      picture = picture.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      picture.setDevicePixelRatio(2.0);
      setPixmap(picture);
    }
  }
}

// --- UpdateEmailsBox

UpdateEmailsBox::UpdateEmailsBox(Model& model, QWidget* parent)
    : QWidget(parent), model_(model), box_(new QCheckBox(this)), message_(wrapping(this)) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(2);
  stack->addWidget(box_);
  stack->addWidget(message_);
  set_tone(message_, Tone::error);
  connect(box_, &QCheckBox::clicked, this, [this](bool on) { model_.setUpdateEmails(on); });
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::message) refresh();
  });
  refresh();
}

void UpdateEmailsBox::refresh() {
  AccountStatus status = model_.state().account.value_or(AccountStatus{});
  bool offered =
      status.signed_in && status.update_emails.has_value() && !status.update_emails_text.empty();
  set_shown(this, offered);
  if (!offered) return;
  box_->setText(qt(status.update_emails_text));
  box_->setChecked(*status.update_emails);
  const std::optional<std::string>& failure = model_.message(Model::Message::updateEmails);
  set_text(message_, failure ? qt(*failure) : QString());
  set_shown(message_, failure.has_value());
}

}  // namespace veldrune::app
