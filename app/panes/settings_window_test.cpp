// The settings window's tabs, sidebar, detail and sheet, and the form views the panes share.
#include "app/panes/settings_window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include "app/panes/form.hpp"
#include "app/panes/session_notice.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

class SettingsWindowTest : public testing::ModelFixture {
 protected:
  SettingsWindowTest() { load(); }
  QListWidget* sidebar() { return owner_.window()->findChild<QListWidget*>("sidebar"); }
  QString detail_title() { return owner_.window()->findChild<QLabel*>("detailTitle")->text(); }
  QWidget* current_pane() { return owner_.window()->findChild<QStackedWidget*>()->currentWidget(); }
  QListWidgetItem* row(SettingsTab tab) { return sidebar()->item(static_cast<int>(tab)); }
  std::vector<std::string> highlighted() {
    std::vector<std::string> out;
    for (QListWidgetItem* item : sidebar()->selectedItems())
      out.push_back(item->text().toStdString());
    return out;
  }
  void drop_admin() {
    load([](Json& doc) { doc["site"].erase("admin"); });
  }

  SettingsWindow owner_{model_};
};

TEST(SettingsTabs, TitlesFilesAndTheTabOfAText) {
  std::vector<std::string> files;
  for (SettingsTab tab : kSettingsTabs) files.push_back(file(tab));
  EXPECT_EQ(files, (std::vector<std::string>{"screens", "sharing", "shortcuts", "computers",
                                             "folders", "ssh", "general", "desks"}));
  const std::vector<std::pair<std::string, std::optional<SettingsTab>>> cases = {
      {"Sharing", SettingsTab::sharing},
      {"SSH", SettingsTab::ssh},
      {"Desks", SettingsTab::desks},
      {"sharing", std::nullopt},
      {"Ssh", std::nullopt},
      {"Sound", std::nullopt},
      {"", std::nullopt},
      {"Sharing ", std::nullopt}};
  for (const auto& [text, tab] : cases) EXPECT_EQ(settings_tab(text), tab) << text;
}

TEST(SessionNoticeTest, ShowsOnAWaylandSessionOnly) {
  const QByteArray saved = qgetenv("XDG_SESSION_TYPE");
  for (const char* session : {"wayland", "x11", "tty", ""}) {
    SCOPED_TRACE(session);
    qputenv("XDG_SESSION_TYPE", session);
    SessionNotice notice;
    EXPECT_EQ(!notice.isHidden(), std::string(session) == "wayland");
  }
  qputenv("XDG_SESSION_TYPE", saved);
}

TEST_F(SettingsWindowTest, TheSelectedTabSurvivesClosingAndShowingAgain) {
  owner_.show();
  EXPECT_EQ(owner_.tab(), SettingsTab::screens);
  EXPECT_EQ(detail_title(), "Screens");
  QWidget* window = owner_.window();

  // The person picks Folders in the sidebar, closes the window and asks for it again.
  row(SettingsTab::folders)->setSelected(true);
  EXPECT_EQ(owner_.tab(), SettingsTab::folders);
  EXPECT_EQ(detail_title(), "Folders");
  window->close();
  EXPECT_FALSE(window->isVisible());
  owner_.show();
  EXPECT_EQ(owner_.window(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(owner_.tab(), SettingsTab::folders);
  EXPECT_EQ(highlighted(), std::vector<std::string>{"Folders"});

  // Minimized, it comes back as it was, maximized included.
  for (Qt::WindowStates before :
       {Qt::WindowStates(Qt::WindowNoState), Qt::WindowStates(Qt::WindowMaximized)}) {
    window->setWindowState(before | Qt::WindowMinimized);
    ASSERT_TRUE(window->isMinimized());
    owner_.show();
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(window->windowState(), before);
    EXPECT_TRUE(window->isVisible());
  }
  window->setWindowState(Qt::WindowNoState);

  // A pane is made once and kept, so its scroll and focus survive switching tabs.
  QWidget* folders = current_pane();
  owner_.show(SettingsTab::sharing);
  EXPECT_EQ(detail_title(), "Sharing");
  EXPECT_NE(current_pane(), folders);
  owner_.select(SettingsTab::folders);
  EXPECT_EQ(current_pane(), folders);
}

TEST_F(SettingsWindowTest, DesksIsListedOnlyWhereTheDesksAreAdministeredOrAnAdministratorWaits) {
  owner_.make();
  EXPECT_FALSE(row(SettingsTab::desks)->isHidden());

  // Desks stays selected while its row goes, and its pane keeps showing.
  owner_.select(SettingsTab::desks);
  drop_admin();
  EXPECT_TRUE(row(SettingsTab::desks)->isHidden());
  EXPECT_EQ(owner_.tab(), SettingsTab::desks);
  // A computer that only follows desks lists it while an administrator waits for approval.
  load([](Json& doc) {
    doc["site"].erase("admin");
    doc["site"]["admin_change"] = {{"node_id", "x-1"},   {"machine_name", "Front Desk"},
                                   {"identity", "AAAA"}, {"first", true},
                                   {"locked", false},    {"settings", Json::array()}};
  });
  EXPECT_FALSE(row(SettingsTab::desks)->isHidden());
  drop_admin();
  EXPECT_EQ(detail_title(), "Desks");
  for (SettingsTab tab : kSettingsTabs) {
    EXPECT_EQ(row(tab)->isHidden(), tab == SettingsTab::desks) << title(tab);
  }

  // Showing Desks without the row highlights nothing and still shows the pane.
  owner_.show(SettingsTab::computers);
  owner_.show(SettingsTab::desks);
  EXPECT_TRUE(highlighted().empty());
  EXPECT_EQ(detail_title(), "Desks");
  EXPECT_EQ(current_pane()->objectName(), "desksPane");

  // Another row chosen by the person moves on from Desks.
  row(SettingsTab::ssh)->setSelected(true);
  EXPECT_EQ(owner_.tab(), SettingsTab::ssh);
  EXPECT_EQ(detail_title(), "SSH");
}

TEST_F(SettingsWindowTest, AClearedSelectionShowsTheScreensPage) {
  owner_.show(SettingsTab::general);
  sidebar()->clearSelection();
  EXPECT_EQ(owner_.tab(), std::nullopt);
  EXPECT_EQ(detail_title(), "Screens");
  EXPECT_EQ(current_pane()->objectName(), "screensPane");
}

TEST_F(SettingsWindowTest, MakeBuildsANewWindowAndSelectDoesNotShowIt) {
  owner_.select(SettingsTab::ssh);
  ASSERT_NE(owner_.window(), nullptr);
  EXPECT_FALSE(owner_.window()->isVisible());
  EXPECT_EQ(detail_title(), "SSH");
  QPointer<QWidget> first = owner_.window();
  QWidget* second = owner_.make();
  EXPECT_NE(first.data(), second);
  EXPECT_EQ(owner_.window(), second);
  EXPECT_EQ(second->size(), SettingsWindow::kContentSize);
  EXPECT_EQ(second->minimumSize(), SettingsWindow::kMinimumSize);
  EXPECT_EQ(second->windowTitle(), "Veldrune");
  // The new window shows the same selection.
  EXPECT_EQ(detail_title(), "SSH");
}

TEST_F(SettingsWindowTest, ThePlaceAndSizeOfTheWindowAreRememberedBetweenRuns) {
  owner_.show();
  owner_.window()->setGeometry(QRect(40, 50, 900, 700));
  owner_.window()->close();
  SettingsWindow next_run(model_);
  next_run.show();
  EXPECT_EQ(next_run.window()->geometry(), QRect(40, 50, 900, 700));
}

TEST_F(SettingsWindowTest, TheSignInSheetFollowsTheModel) {
  owner_.show();
  EXPECT_EQ(owner_.sheet(), nullptr);
  model_.setShowingSignIn(true);
  ASSERT_NE(owner_.sheet(), nullptr);
  EXPECT_TRUE(owner_.sheet()->isVisible());
  EXPECT_EQ(owner_.sheet()->parentWidget(), owner_.window());
  QPointer<SignInSheet> sheet = owner_.sheet();
  model_.closeSignIn();
  EXPECT_TRUE(testing::wait_until([&] { return sheet.isNull(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(commands_.lines.empty());
}

// --- The shared views

struct PolicyCase {
  std::string name;
  std::function<void(Json&)> policy;
  bool locked;
};

TEST_F(SettingsWindowTest, APolicyToggleLocksOnlyForALockedRule) {
  const std::vector<PolicyCase> cases = {
      {"no policy section", [](Json& d) { d.erase("settings_policy"); }, false},
      {"no rule for the key", [](Json& d) { d["settings_policy"]["settings"] = Json::object(); },
       false},
      {"a recommended value",
       [](Json& d) {
         d["settings_policy"]["settings"]["ShareLocalInput"] = {
             {"value", false}, {"locked", false}, {"source", "machine"}};
       },
       false},
      {"a locked rule",
       [](Json& d) {
         d["settings_policy"]["settings"]["ShareLocalInput"] = {
             {"value", true}, {"locked", true}, {"source", "machine"}};
       },
       true},
  };
  bool value = true;
  std::vector<bool> asked;
  PolicyToggle toggle(model_, "Share this keyboard and mouse", QString("Detail"), "ShareLocalInput",
                      {[&] { return value; }, [&](bool on) { asked.push_back(on); }});
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.policy);
    EXPECT_EQ(toggle.toggle()->isEnabled(), !c.locked);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < toggle.lineCount(); ++i) {
      lines.push_back(toggle.line(i)->text().toStdString());
    }
    std::vector<std::string> want = {"Detail"};
    if (c.locked) want.push_back("Set by your administrator");
    EXPECT_EQ(lines, want);
    EXPECT_EQ(toggle.toggle()->isOn(), value);

    // A click asks for the other value once and leaves the switch as the binding says.
    asked.clear();
    toggle.toggle()->click();
    EXPECT_EQ(asked, c.locked ? std::vector<bool>{} : std::vector<bool>{!value});
    EXPECT_EQ(toggle.toggle()->isOn(), value);
    value = !value;
  }
}

TEST(SharedViews, FooterHeaderAndWideButton) {
  StatusFooter footer;
  EXPECT_TRUE(footer.isHidden());
  footer.setStatus(std::optional<std::string>("Saving\u2026"));
  EXPECT_FALSE(footer.isHidden());
  EXPECT_EQ(footer.text(), "Saving\u2026");
  EXPECT_TRUE(footer.alignment() & Qt::AlignRight);
  footer.setStatus(std::optional<std::string>());
  EXPECT_TRUE(footer.isHidden());

  int runs = 0;
  HeaderWithAction header("Synced folders", "Share a folder\u2026", true, [&] { ++runs; });
  header.show();
  EXPECT_FALSE(header.button()->isEnabled());
  EXPECT_EQ(header.button()->toolTip(), "Set by your administrator");
  QTest::mouseClick(header.button(), Qt::LeftButton);
  EXPECT_EQ(runs, 0);
  header.setDisabledByAdmin(false);
  EXPECT_TRUE(header.button()->toolTip().isEmpty());
  QTest::mouseClick(header.button(), Qt::LeftButton);
  EXPECT_EQ(runs, 1);

  // Return presses the prominent button of a dialog only while it is enabled.
  QDialog dialog;
  auto* field = new QLineEdit(&dialog);
  int presses = 0;
  auto* button = new WideButton(
      "Send Code", true, [&] { ++presses; }, new QLabel("busy"), &dialog);
  auto* column = new QVBoxLayout(&dialog);
  column->addWidget(field);
  column->addWidget(button);
  dialog.show();
  field->setFocus();
  EXPECT_EQ(button->accessibleName(), "Send Code");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(presses, 1);
  button->setEnabled(false);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(presses, 1);
}

TEST(SharedViews, KeyedWidgetsKeepTheirWidgetsAndFocus) {
  QWidget holder;
  auto* layout = new QVBoxLayout(&holder);
  layout->addWidget(new QLabel("before"));
  KeyedWidgets<QLineEdit> rows(layout);
  int made = 0;
  auto make = [&](const std::string& key) {
    ++made;
    auto* edit = new QLineEdit(QString::fromStdString(key), &holder);
    return edit;
  };
  std::vector<QLineEdit*> first = rows.sync({"a", "b", "c"}, 1, make);
  holder.show();
  QApplication::setActiveWindow(&holder);
  first[1]->setFocus();
  first[1]->setText("typed");

  std::vector<QLineEdit*> second = rows.sync({"c", "b", "d"}, 1, make);
  EXPECT_EQ(made, 4);
  EXPECT_EQ(second[0], first[2]);
  EXPECT_EQ(second[1], first[1]);
  EXPECT_EQ(second[1]->text(), "typed");
  EXPECT_EQ(QApplication::focusWidget(), first[1]);
  EXPECT_EQ(rows.find("a"), nullptr);
  EXPECT_EQ(layout->count(), 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(layout->itemAt(i + 1)->widget(), second[i]) << i;
}

}  // namespace
}  // namespace veldrune::app
