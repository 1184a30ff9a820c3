// The settings window: a sidebar of tabs and the selected tab's pane under its title, with the
// account sign-in sheet over it while the model asks for it. There is one window for the life
// of the application; closing it only hides it, and the selected tab survives.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <array>
#include <map>
#include <optional>
#include <string>

#include "app/model/model.hpp"
#include "app/panes/sign_in_sheet.hpp"
#include "app/panes/symbols.hpp"

class QLabel;
class QListWidget;
class QStackedWidget;

namespace veldrune::app {

class EngineGate;

enum class SettingsTab { screens, sharing, shortcuts, computers, folders, ssh, general, desks };

inline constexpr std::array<SettingsTab, 8> kSettingsTabs = {
    SettingsTab::screens, SettingsTab::sharing, SettingsTab::shortcuts, SettingsTab::computers,
    SettingsTab::folders, SettingsTab::ssh,     SettingsTab::general,   SettingsTab::desks};

// "Screens", "SSH", ...
std::string title(SettingsTab tab);
// The title lower-cased with spaces as "-": the stem of the tab's snapshot pictures.
std::string file(SettingsTab tab);
// The tab whose title is exactly `text` ("SSH", not "ssh"); none for any other text.
std::optional<SettingsTab> settings_tab(const std::string& text);
Symbol tab_symbol(SettingsTab tab);
QColor tint(SettingsTab tab);
// Tabs the sidebar lists for this state: all but Desks, and Desks on the computer that
// administers the desks or where a computer waits for approval as the desk administrator.
bool listed(SettingsTab tab, const AgentState& state);

class SettingsWindow final : public QObject {
  Q_OBJECT
 public:
  static constexpr QSize kContentSize{820, 620};
  static constexpr QSize kMinimumSize{700, 420};
  static constexpr int kSidebarWidth = 200;

  // The application's one settings window, for the shared model; made on first use.
  static SettingsWindow& shared();

  explicit SettingsWindow(Model& model, QObject* parent = nullptr);
  ~SettingsWindow() override;

  // Makes the window when there is none, selects the tab when one is given (else keeps the
  // current one), and brings the window to the front.
  void show(std::optional<SettingsTab> tab = std::nullopt);
  // Makes a new window, without showing it; it replaces the window made before.
  QWidget* make();
  // Makes the window when there is none and selects the tab, without showing the window.
  void select(SettingsTab tab);

  QWidget* window() const { return window_; }
  // The selected tab; none when the person cleared the sidebar's selection.
  std::optional<SettingsTab> tab() const { return tab_; }
  // The tab whose pane shows: the selected one, else Screens.
  SettingsTab shown() const { return tab_.value_or(SettingsTab::screens); }
  // The pane of a tab, once it has been shown.
  QWidget* pane(SettingsTab tab) const;
  // The sign-in sheet while it is open.
  SignInSheet* sheet() const { return sheet_; }
  Model& model() const { return model_; }

 signals:
  // The person closed the window.
  void closed();

 private:
  friend class SettingsFrame;
  void build();
  void set_tab(std::optional<SettingsTab> tab);
  void refresh_sidebar();
  void show_detail();
  void follow_sheet();
  void save_geometry();
  void restore_geometry();

  Model& model_;
  QPointer<QWidget> window_;
  QListWidget* sidebar_ = nullptr;
  QLabel* title_ = nullptr;
  QStackedWidget* detail_ = nullptr;
  EngineGate* gate_ = nullptr;
  std::map<SettingsTab, QPointer<QWidget>> panes_;
  QPointer<SignInSheet> sheet_;
  std::optional<SettingsTab> tab_ = SettingsTab::screens;
  bool restored_ = false;
};

}  // namespace veldrune::app
