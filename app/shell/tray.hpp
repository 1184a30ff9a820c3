// The application's place in the desktop's tray: the mark with the number of computers on this
// monitor, and the menu. Where the desktop has no tray, the settings window opens instead and
// says why once; closing it then quits, as nothing else would reach the application. A tray
// that appears later (a panel that starts after the application) gets the mark then.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "app/model/model.hpp"
#include "app/shell/appearance.hpp"
#include "app/shell/menu_content.hpp"

namespace veldrune::app {

class SettingsWindow;

class Tray final : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kNoTrayText =
      "This desktop has no system tray, so Veldrune shows its settings window instead of a mark "
      "in the tray. Veldrune keeps running while this window is open; closing it quits "
      "Veldrune.";

  Tray(Model& model, SettingsWindow& settings, QObject* parent = nullptr);

  // Shows the mark, or the settings window where there is no tray.
  void start();
  bool showing() const { return icon_.isVisible(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void update_mark();
  void watch_for_tray();

  Model& model_;
  SettingsWindow& settings_;
  MenuContent menu_;
  QSystemTrayIcon icon_;
  int shown_count_ = -1;
  std::optional<Appearance> shown_panel_;
  bool said_why_ = false;
};

}  // namespace veldrune::app
