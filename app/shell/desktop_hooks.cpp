#include "app/shell/desktop_hooks.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QSaveFile>
#include <QSysInfo>
#include <QUrl>
#include <cstdlib>

#include "app/model/app_paths.hpp"
#include "app/shell/signin_helper.hpp"

namespace veldrune::app {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> chosen(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

}  // namespace

fs::path autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = config && *config ? fs::path(config) : fs::path(home ? home : ".") / ".config";
  return base / "autostart" / "veldrune.desktop";
}

void DesktopHooks::beep() { QApplication::beep(); }

bool DesktopHooks::confirm(const std::string& title, const std::string& text) {
  return QMessageBox::question(nullptr, QString::fromStdString(title),
                               QString::fromStdString(text)) == QMessageBox::Yes;
}

std::optional<std::string> DesktopHooks::choose_folder(const std::string& title) {
  return chosen(QFileDialog::getExistingDirectory(nullptr, QString::fromStdString(title)));
}

std::optional<std::string> DesktopHooks::choose_file_to_open(const std::string& title) {
  return chosen(QFileDialog::getOpenFileName(nullptr, QString::fromStdString(title)));
}

std::optional<std::string> DesktopHooks::choose_file_to_save(const std::string& title,
                                                             const std::string& suggested_name) {
  return chosen(QFileDialog::getSaveFileName(nullptr, QString::fromStdString(title),
                                             QString::fromStdString(suggested_name)));
}

bool DesktopHooks::open_url(const std::string& url) {
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void DesktopHooks::reveal(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

void DesktopHooks::set_clipboard_text(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void DesktopHooks::open_terminal(const std::string& alias) {
  QProcess::startDetached("x-terminal-emulator",
                          {"-e", "ssh", "--", QString::fromStdString(alias)});
}

LoginStatus DesktopHooks::login_status() {
  std::error_code ec;
  return fs::exists(autostart_entry_path(), ec) ? LoginStatus::enabled : LoginStatus::notRegistered;
}

std::expected<void, std::string> DesktopHooks::set_open_at_login(bool on) {
  fs::path entry = autostart_entry_path();
  std::error_code ec;
  if (!on) {
    fs::remove(entry, ec);
    if (ec) return std::unexpected("Couldn't remove " + entry.string() + ": " + ec.message() + ".");
    return {};
  }
  fs::create_directories(entry.parent_path(), ec);
  QString program = QCoreApplication::applicationFilePath();
  program.replace("\\", "\\\\").replace("\"", "\\\"");
  QSaveFile file(QString::fromStdString(entry.string()));
  if (!file.open(QIODevice::WriteOnly)) {
    return std::unexpected("Couldn't write " + entry.string() + ": " +
                           file.errorString().toStdString() + ".");
  }
  file.write(QString("[Desktop Entry]\nType=Application\nName=Veldrune\nExec=\"%1\"\nIcon=veldrune\n"
                     "X-GNOME-Autostart-enabled=true\n")
                 .arg(program)
                 .toUtf8());
  if (!file.commit()) {
    return std::unexpected("Couldn't write " + entry.string() + ": " +
                           file.errorString().toStdString() + ".");
  }
  return {};
}

void DesktopHooks::open_login_items() {
  fs::path folder = autostart_entry_path().parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
}

bool DesktopHooks::open_privacy_pane(bool) {
  // On X11 the input permissions are the display itself with its XTEST and XInput2
  // extensions; no settings page grants them.
  return false;
}

void DesktopHooks::run_privileged_helper(bool remove, std::function<void(HelperRun)> done) {
  // pkexec asks for approval itself.
  run_helper(
      helper_call(QCoreApplication::applicationDirPath().toStdString(), engine_program(), remove),
      {"pkexec"}, {}, std::move(done));
}

void DesktopHooks::quit_application() {
  // Dialogs first, so that none is left waiting for an answer while the application ends.
  while (QWidget* dialog = QApplication::activeModalWidget()) {
    dialog->close();
    if (QApplication::activeModalWidget() == dialog) break;
  }
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

bool DesktopHooks::can_send_sound() { return true; }

std::string DesktopHooks::host_name() { return QSysInfo::machineHostName().toStdString(); }

}  // namespace veldrune::app
