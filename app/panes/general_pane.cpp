#include "app/panes/general_pane.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QPushButton>
#include <QUrl>

#include "app/panes/account_section.hpp"
#include "app/panes/engine_line.hpp"
#include "app/panes/symbols.hpp"
#include "app/panes/tab_panes.hpp"
#include "app/panes/update_sections.hpp"
#include "app/shell/about_window.hpp"
#include "app/shell/mark.hpp"

namespace veldrune::app {

namespace {

// Where the login screen's helper keeps its copy of the engine.
constexpr const char* kHelperFolder = "/usr/local/lib/veldrune";

QPixmap warning_icon(const QWidget* widget) {
  return symbol(Symbol::warning, 16, warning_color(widget->palette()));
}

}  // namespace

std::string GeneralPane::backupName(const QDate& day) {
  return "Veldrune settings " + day.toString("yyyy-MM-dd").toStdString() + ".json";
}

QString GeneralPane::approvalText(const std::optional<bool>& may_type) {
  QString text =
      tr("The login screen lets it type only while its service runs; \u201csystemctl status "
         "veldrune-signin\u201d shows whether it does.");
  if (!may_type) text += tr(" You'll see whether it worked after the next sign-out.");
  return text;
}

GeneralPane::GeneralPane(Model& model, QWidget* parent)
    : Form(parent),
      model_(model),
      note_(add(new ManagedNote())),
      update_(add(new UpdateSection(model))),
      choice_(add(new UpdatesChoiceSection(model))),
      account_(add(new AccountSection(model))),
      login_(add(new FormSection())),
      open_at_login_(login_->add(new ToggleRow(tr("Open at login")))),
      approval_(
          login_->add(new FormRow(tr("Allow Veldrune among the programs that start at login.")))),
      sync_(add(new FormSection())),
      sync_toggle_(sync_->add(new ToggleRow(tr("Use these settings on all my computers")))),
      backup_(sync_->add(new FormRow(tr("Back up settings")))),
      signin_(add(new FormSection(tr("Sign-in screen")))),
      signin_toggle_(signin_->add(new ToggleRow(tr("Type at the login screen")))),
      ready_(signin_->add(new FormRow())),
      helper_(signin_->add(new FormRow(tr("One more step: allow the sign-in helper")))),
      remove_(signin_->add(new FormRow())),
      signin_message_(signin_->add(new FormRow())),
      setup_(add(new FormSection())),
      about_section_(add(new FormSection())),
      about_(about_section_->add(new FormRow())) {
  // Opening at login and the About row work on this computer alone.
  works_offline(login_);
  works_offline(about_section_);
  connect(open_at_login_->toggle(), &Switch::flipped, this,
          [this](bool wanted) { model_.setOpenAtLogin(wanted); });
  approval_->addButton(tr("Open startup programs"), [this] { model_.openLoginItems(); });

  sync_toggle_->setLines(
      {{tr("Sharing, clipboard, sound, shortcuts and the names you give "
           "computers follow your other computers.")}});
  connect(sync_toggle_->toggle(), &Switch::flipped, this,
          [this](bool wanted) { model_.setSettingsSync(wanted); });
  backup_->setLines(
      {{tr("Save them to a file, to restore after a reinstall or on a new computer.")}});
  backup_->addButton(tr("Back up\u2026"), [this] { chooseBackup(); });
  backup_->addButton(tr("Restore\u2026"), [this] { chooseRestore(); });

  connect(signin_toggle_->toggle(), &Switch::flipped, this,
          [this](bool wanted) { model_.setSignInScreen(wanted); });
  ready_->setLines({{tr("Ready: your other computers can type at this computer's login screen.")}});
  helper_->addButton(tr("Show the helper"), [this] {
    model_.hooks().open_url(QUrl::fromLocalFile(kHelperFolder).toString().toStdString());
  });
  remove_->trailing()->addStretch(1);
  remove_->addButton(tr("Remove from the login screen\u2026"),
                     [this] { model_.removeSigninHelper(); });

  auto* setup = setup_->add(new FormRow(tr("Setup")));
  setup->setLines({{tr("Check this computer's screens and permissions.")}});
  setup->addButton(tr("Set up again"), [this] { model_.restartSetup(); });

  about_->setTitle(tr("Veldrune %1").arg(qt(Model::version())));
  about_->addButton(tr("About Veldrune"), [] { About::show(Model::version()); });
  about_->addButton(tr("Quit Veldrune"), [this] { model_.quit(); });

  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    switch (field) {
      case Model::Field::state:
      case Model::Field::message:
      case Model::Field::updating:
      case Model::Field::signinBusy:
      case Model::Field::loginStatus:
      case Model::Field::settings:
        refresh();
        break;
      default:
        break;
    }
  });
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) model_.refreshLogin();
          });
  refresh();
}

void GeneralPane::showEvent(QShowEvent* event) {
  Form::showEvent(event);
  model_.refreshLogin();
}

void GeneralPane::changeEvent(QEvent* event) {
  Form::changeEvent(event);
  // The icons are drawn in colours of the palette.
  // Children get the new palette after this event: draw them again once they have it.
  if (event->type() == QEvent::PaletteChange) {
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
  }
}

void GeneralPane::refresh() {
  const AgentState& state = model_.state();
  const bool signin_locked = model_.isLocked("SignInScreen");
  set_shown(note_, signin_locked);

  set_shown(update_, state.update && state.update->available);
  if (state.update && state.update->available) update_->refresh(*state.update);
  set_shown(choice_, state.update && state.update->settable);
  if (state.update && state.update->settable) choice_->refresh(state.update->mode);
  account_->refresh();

  const LoginStatus login = model_.loginStatus();
  open_at_login_->toggle()->setOn(login == LoginStatus::enabled ||
                                  login == LoginStatus::requiresApproval);
  set_shown(approval_, login == LoginStatus::requiresApproval);
  approval_->setIcon(warning_icon(this));
  login_->footer()->setStatus(model_.message(Model::Message::login));

  set_shown(sync_, state.settings_sync.has_value());
  if (state.settings_sync) sync_toggle_->toggle()->setOn(state.settings_sync->on);
  sync_->footer()->setStatus(model_.message(Model::Message::backup));

  const bool signin_shown = state.signin && state.signin->available;
  set_shown(signin_, signin_shown);
  if (state.signin) {
    const AgentState::SignIn& signin = *state.signin;
    std::vector<FormRow::Line> lines = {
        {tr("Use your other computers' keyboard and mouse at this computer's login screen. The "
            "system asks for an administrator password once.")}};
    if (signin_locked) lines.push_back({tr(Model::byAdmin)});
    signin_toggle_->setLines(lines);
    signin_toggle_->toggle()->setOn(signin.on);
    signin_toggle_->toggle()->setEnabled(!model_.signinBusy() && !signin_locked);

    const bool installed = signin.helper == "installed";
    const bool status = signin.on && installed;
    set_shown(ready_, status && signin.may_type == true);
    set_shown(helper_, status && signin.may_type != true);
    helper_->setLines({{approvalText(signin.may_type)}});
    helper_->setIcon(warning_icon(this));
    set_shown(remove_, installed);
    for (QPushButton* button : remove_->findChildren<QPushButton*>()) {
      button->setEnabled(!model_.signinBusy());
    }
  }
  const std::optional<std::string>& message = model_.message(Model::Message::signin);
  set_shown(signin_message_, message.has_value());
  if (message) {
    signin_message_->setTitle(qt(*message));
    signin_message_->setIcon(warning_icon(this));
  }

  set_shown(setup_, state.setup.has_value());
  const QPixmap mark = QPixmap::fromImage(VeldruneMark::image(3, appearance_of(palette()), 2));
  QPixmap scaled = mark;
  scaled.setDevicePixelRatio(2.0);
  about_->setIcon(scaled);
}

void GeneralPane::chooseBackup() {
  auto path = model_.hooks().choose_file_to_save(tr("Back up").toStdString(),
                                                 backupName(QDate::currentDate()));
  if (path) model_.exportSettings(*path);
}

void GeneralPane::chooseRestore() {
  auto path = model_.hooks().choose_file_to_open(tr("Restore").toStdString());
  if (!path) return;
  const bool restore = model_.hooks().confirm(
      tr("Restore these settings?").toStdString(),
      tr("Sharing, clipboard, sound, shortcuts, the names you give computers and the screen "
         "arrangement are replaced by the backup's. The settings you have now are kept beside "
         "it, in case.")
          .toStdString());
  if (restore) model_.importSettings(*path);
}

QWidget* make_general_pane(Model& model, QWidget* parent) { return new GeneralPane(model, parent); }

}  // namespace veldrune::app
