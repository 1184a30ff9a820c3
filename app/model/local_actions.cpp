// Actions that work on this computer itself: the clipboard, a terminal, the file manager,
// opening at login, the login-window helper's install, quitting. Only `setSignInScreen` and
// `removeSigninHelper` also tell the engine.
#include <QPointer>
#include <QString>

#include "app/model/model.hpp"

namespace veldrune::app {

namespace {

constexpr const char* kNotTurnedOn = "Not turned on: the system didn't give approval.";
constexpr const char* kNotRemoved = "Not removed: the system didn't give approval.";
constexpr const char* kNotTurnedOnMissing =
    "Not turned on: the helper's install script is missing from this installation.";
constexpr const char* kNotRemovedMissing =
    "Not removed: the helper's install script is missing from this installation.";

}  // namespace

// --- SSH

void Model::copySsh(const AgentState::SshPeer& peer) {
  if (!peer.ready) return;
  seams_.hooks->set_clipboard_text("ssh " + peer.alias);
  flash(Message::ssh, "Copied: ssh " + peer.alias, kAnswerTime);
}

std::string Model::sshConfigEntries(const std::vector<AgentState::SshPeer>& peers) {
  std::string text;
  for (const AgentState::SshPeer& peer : peers) {
    if (!peer.address || peer.address->empty()) continue;
    text += "Host " + peer.alias + "\n";
    text += "    HostName " + *peer.address + "\n";
    // A "User" line with nothing after it breaks the whole pasted file: leave it out.
    if (std::string user = peer.user.value_or(""); !user.empty()) {
      if (user.find(' ') != std::string::npos) user = "\"" + user + "\"";
      text += "    User " + user + "\n";
    }
    if (peer.port && *peer.port != 22) text += "    Port " + std::to_string(*peer.port) + "\n";
  }
  return text;
}

void Model::copyAllSsh() {
  std::size_t count = 0;
  for (const AgentState::SshPeer& peer : state_.ssh.peers) {
    if (peer.address && !peer.address->empty()) ++count;
  }
  if (count == 0) return flash(Message::ssh, "Nothing to copy yet.", kAnswerTime);
  seams_.hooks->set_clipboard_text(sshConfigEntries(state_.ssh.peers));
  flash(Message::ssh,
        count == 1 ? std::string("Copied 1 entry for ~/.ssh/config.")
                   : "Copied " + std::to_string(count) + " entries for ~/.ssh/config.",
        kAnswerTime);
}

bool Model::isTerminalAlias(const std::string& alias) {
  QString text = QString::fromStdString(alias);
  if (text.toStdString() != alias) return false;  // not UTF-8
  for (char32_t c : text.toUcs4()) {
    if (!QChar::isLetterOrNumber(c) && c != U'-' && c != U'_' && c != U'.') return false;
  }
  return true;
}

void Model::openTerminal(const std::string& alias) {
  if (!isTerminalAlias(alias)) return;
  seams_.hooks->open_terminal(alias);
}

// --- Folders and permissions

void Model::openPrivacyPane(bool accessibility) { seams_.hooks->open_privacy_pane(accessibility); }

void Model::openPrivacySettings() {
  bool accessibility = state_.permissions && state_.permissions->accessibility == false;
  openPrivacyPane(accessibility);
}

void Model::reveal(const std::string& path) { seams_.hooks->reveal(path); }

// --- Login item, login-window helper, quitting

void Model::refreshLogin() {
  LoginStatus status = seams_.hooks->login_status();
  if (status != loginStatus_) setLoginStatus(status);
}

void Model::setOpenAtLogin(bool on) {
  if (auto done = seams_.hooks->set_open_at_login(on); !done) {
    flash(Message::login, done.error(), kAnswerTime);
  }
  refreshLogin();
}

void Model::openLoginItems() { seams_.hooks->open_login_items(); }

void Model::runSigninScript(bool remove, std::function<void(HelperRun)> done) {
  if (signinBusy_) return;
  setSigninBusy(true);
  QPointer<Model> self(this);
  seams_.hooks->run_privileged_helper(remove, [self, done = std::move(done)](HelperRun how) {
    if (!self) return;
    self->setSigninBusy(false);
    done(how);
  });
}

void Model::setSignInScreen(bool on) {
  setMessage(Message::signin, std::nullopt);
  if (on && state_.signin && state_.signin->helper == "missing") {
    return runSigninScript(false, [this](HelperRun how) {
      if (how == HelperRun::ok) return sendLine("set_sign_in_screen:true");
      setMessage(Message::signin, how == HelperRun::missing ? kNotTurnedOnMissing : kNotTurnedOn);
    });
  }
  sendLine(std::string("set_sign_in_screen:") + (on ? "true" : "false"));
}

void Model::removeSigninHelper() {
  setMessage(Message::signin, std::nullopt);
  runSigninScript(true, [this](HelperRun how) {
    if (how == HelperRun::ok) return sendLine("set_sign_in_screen:false");
    setMessage(Message::signin, how == HelperRun::missing ? kNotRemovedMissing : kNotRemoved);
  });
}

void Model::quit() { seams_.hooks->quit_application(); }

}  // namespace veldrune::app
