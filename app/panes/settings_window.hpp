// The settings window and its tabs. For now each tab shows its pane's title only; the panes
// (and the Screens page as the first tab) take their places here.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <array>
#include <optional>
#include <string>

#include "app/model/model.hpp"

class QLabel;

namespace veldrune::app {

enum class SettingsTab { screens, sharing, shortcuts, computers, folders, ssh, general, desks };

inline constexpr std::array<SettingsTab, 8> kSettingsTabs = {
    SettingsTab::screens, SettingsTab::sharing, SettingsTab::shortcuts, SettingsTab::computers,
    SettingsTab::folders, SettingsTab::ssh,     SettingsTab::general,   SettingsTab::desks};

// "Screens", "SSH", ...
std::string title(SettingsTab tab);
// The title lower-cased with spaces as "-": the stem of the tab's snapshot pictures.
std::string file(SettingsTab tab);

class SettingsWindow final : public QObject {
  Q_OBJECT
 public:
  static constexpr QSize kContentSize{820, 620};
  static constexpr QSize kMinimumSize{700, 420};

  // The application's one settings window, for the shared model; made on first use.
  static SettingsWindow& shared();

  explicit SettingsWindow(Model& model, QObject* parent = nullptr);
  ~SettingsWindow() override;

  // Makes the window when there is none, selects the tab when one is given (else keeps the
  // current one), and brings the window to the front.
  void show(std::optional<SettingsTab> tab = std::nullopt);
  // Makes the window without showing it.
  QWidget* make();
  // Makes the window when there is none and selects the tab.
  void select(SettingsTab tab);

  QWidget* window() const { return window_; }
  SettingsTab tab() const { return tab_; }
  Model& model() const { return model_; }

 signals:
  // The person closed the window.
  void closed();

 private:
  Model& model_;
  QPointer<QWidget> window_;
  QLabel* title_ = nullptr;
  QWidget* screens_ = nullptr;  // the Screens page
  SettingsTab tab_ = SettingsTab::screens;
};

}  // namespace veldrune::app
