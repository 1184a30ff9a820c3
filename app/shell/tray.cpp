#include "app/shell/tray.hpp"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMessageBox>
#include <cstdio>

#include "app/panes/settings_window.hpp"
#include "app/shell/about_window.hpp"
#include "app/shell/mark.hpp"

namespace veldrune::app {

using namespace std::chrono_literals;

Tray::Tray(Model& model, SettingsWindow& settings, QObject* parent)
    : QObject(parent),
      model_(model),
      settings_(settings),
      menu_(model, {[] { About::show(Model::version()); }, [&settings] { settings.show(); },
                    [&model] { model.quit(); }}) {
  icon_.setToolTip("Veldrune");
  icon_.setContextMenu(menu_.menu());
  // A click on the mark opens the menu too, as a panel's menu would.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) menu_.menu()->popup(QCursor::pos());
  });
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state) update_mark();
  });
  connect(&settings_, &SettingsWindow::closed, this, [this] {
    if (!showing()) model_.quit();
  });
  qApp->installEventFilter(this);
}

bool Tray::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) update_mark();
  return false;
}

void Tray::update_mark() {
  int count = VeldruneMark::shown_count(mark_count(model_.state()));
  Appearance panel = appearance_of(QApplication::palette());
  if (count == shown_count_ && panel == shown_panel_) return;
  shown_count_ = count;
  shown_panel_ = panel;
  icon_.setIcon(VeldruneMark::icon(count, panel));
}

void Tray::start() {
  update_mark();
  if (QSystemTrayIcon::isSystemTrayAvailable()) return icon_.show();
  settings_.show();
  if (!said_why_) {
    said_why_ = true;
    std::fprintf(stderr, "Veldrune: %s\n", kNoTrayText);
    auto* box = new QMessageBox(QMessageBox::Information, "Veldrune", kNoTrayText, QMessageBox::Ok,
                                settings_.window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  }
  watch_for_tray();
}

void Tray::watch_for_tray() {
  model_.clock().after(1s, this, [this] {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return watch_for_tray();
    icon_.show();
  });
}

}  // namespace veldrune::app
