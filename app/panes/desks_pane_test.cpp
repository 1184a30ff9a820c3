// The Desks pane: what an administrator sees of each desk, what every control sends, the
// rename edit, and that "Let in" shows the engine's answer.
#include "app/panes/desks_pane.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/testing/model_fixture.hpp"
#include "app/testing/widgets.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;

Json member(const std::string& id, const std::string& name, bool self) {
  return {{"node_id", id}, {"machine_name", name}, {"os", "linux"}, {"this", self}};
}

class DesksPaneTest : public testing::ModelFixture {
 protected:
  // Desk 1: this computer and Desk B, New waiting at this computer. Desk 2: Solo alone, and
  // Late waiting with no computer named.
  static void two_desks(Json& doc) {
    Json& desks = doc["site"]["admin"]["desks"];
    desks.push_back({{"id", "desk-2"},
                     {"name", "Solo"},
                     {"members", {member("solo-1", "Solo", false)}},
                     {"waiting", {{{"node_id", "late-1"}, {"machine_name", "Late"}}}}});
  }
  void open(const std::function<void(Json&)>& edit = two_desks) {
    load(edit);
    pane = std::make_unique<DesksPane>(model_);
    pane->show();
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const std::string& line : commands_.lines)
      out.push_back(line.substr(0, line.find(",\"rid\"")));
    return out;
  }
  std::unique_ptr<DesksPane> pane;
};

TEST_F(DesksPaneTest, WithoutAnAdministratorOnlyTheLineShows) {
  for (auto edit : std::vector<std::function<void(Json&)>>{
           [](Json& d) { d["site"].erase("admin"); }, [](Json& d) { d.erase("site"); }}) {
    open(edit);
    EXPECT_TRUE(pane->notAdminSection()->isVisible());
    EXPECT_FALSE(pane->desksSection()->isVisible());
    EXPECT_FALSE(pane->settingsSection()->isVisible());
    EXPECT_EQ(pane->desk("desk-1"), nullptr);
  }
}

TEST_F(DesksPaneTest, MembersAndWaitingComputersWithTheirButtons) {
  open();
  EXPECT_FALSE(pane->notAdminSection()->isVisible());
  EXPECT_FALSE(pane->adminChangeSection()->isVisible());
  EXPECT_TRUE(pane->lockRow()->toggle()->isOn());
  struct Case {
    std::string desk, node;
    QString label;
    bool remove;
  };
  for (const Case& c : std::vector<Case>{
           {"desk-1", "desk-a-1a2b3c", "Desk A (this computer)", false},
           {"desk-1", "desk-b-4d5e6f", "Desk B", true},
           {"desk-2", "solo-1", "Solo", false},
       }) {
    SCOPED_TRACE(c.node);
    FormRow* row = pane->desk(c.desk)->memberRow(c.node);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->title()->text(), c.label);
    EXPECT_EQ(testing::shown_button(row, "Remove") != nullptr, c.remove);
  }
  EXPECT_EQ(pane->desk("desk-1")->waitingRow("new-1desk-a-1a2b3c")->title()->text(),
            "New wants to join");

  QTest::mouseClick(pane->lockRow()->toggle(), Qt::LeftButton);
  QTest::mouseClick(
      testing::shown_button(pane->desk("desk-1")->memberRow("desk-b-4d5e6f"), "Remove"),
      Qt::LeftButton);
  QTest::mouseClick(
      testing::shown_button(pane->desk("desk-1")->waitingRow("new-1desk-a-1a2b3c"), "Let in"),
      Qt::LeftButton);
  QTest::mouseClick(testing::shown_button(pane->desk("desk-2")->waitingRow("late-1"), "Let in"),
                    Qt::LeftButton);
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"(site_set:{"monitor":"false")",
                        R"(site_remove:{"id":"desk-b-4d5e6f")",
                        R"(site_admit:{"id":"desk-a-1a2b3c","label":"new-1")",
                        R"(site_admit:{"id":"","label":"late-1")",
                    }));
  // The lock shows what the engine says, not what was asked.
  EXPECT_TRUE(pane->lockRow()->toggle()->isOn());
}

TEST_F(DesksPaneTest, LetInShowsTheEnginesAnswerUnderItsDesk) {
  open();
  QTest::mouseClick(testing::shown_button(pane->desk("desk-2")->waitingRow("late-1"), "Let in"),
                    Qt::LeftButton);
  EXPECT_EQ(pane->desk("desk-2")->footer()->text(), "Letting in\u2026");
  EXPECT_FALSE(pane->desk("desk-1")->footer()->isVisible());
  const std::string rid = *model_.pending(Model::Pending::desk);
  load([&](Json& doc) {
    two_desks(doc);
    doc["results"][rid] = {{"ok", false}, {"message", "That computer isn't on the network now."}};
  });
  EXPECT_EQ(pane->desk("desk-2")->footer()->text(), "That computer isn't on the network now.");
}

// A computer asking to be followed as the desk administrator shows on any computer, with what
// its policy would impose, until the user approves it; the engine's answer stays after.
TEST_F(DesksPaneTest, AnAdministratorWaitingForApprovalShowsItsPolicyAndApproves) {
  auto offer = [](bool first, bool locked, const std::string& clipboard_mode) {
    return [=](Json& doc) {
      doc["site"].erase("admin");  // a computer that follows, or would follow, an administrator
      doc["site"]["admin_change"] = {
          {"node_id", "x-1"},
          {"machine_name", "Front Desk"},
          {"identity", "AAAA-BBBB-CCCC-DDDD"},
          {"first", first},
          {"locked", locked},
          {"settings",
           {{{"key", "EnableSmartClipboard"},
             {"label", "Clipboard"},
             {"mode", clipboard_mode},
             {"value", false}},
            {{"key", "AllowSsh"}, {"label", "SSH"}, {"mode", "none"}, {"value", true}}}}};
    };
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    QString title;
    std::vector<QString> lines;
    std::vector<std::pair<std::string, QString>> settings;  // key, choice shown
  };
  const Case cases[] = {
      {"a first administrator that locks desks and a setting",
       offer(true, true, "locked"),
       "Front Desk offers to be your desk administrator",
       {"Its site policy isn't followed until you approve it.", "Key AAAA-BBBB-CCCC-DDDD",
        "It locks desks: only it lets computers join one."},
       {{"EnableSmartClipboard", "Always off"}}},
      {"another key, desks open, each computer decides",
       offer(false, false, "none"),
       "Front Desk signs the site policy with another key than your desk administrator",
       {"Its site policy isn't followed until you approve it.", "Key AAAA-BBBB-CCCC-DDDD",
        "People add their own computers to their desks.", "It sets none of your settings."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.edit);
    ASSERT_TRUE(pane->adminChangeSection()->isVisible());
    FormRow* row = pane->adminChangeRow();
    EXPECT_EQ(row->title()->text(), c.title);
    std::vector<QString> lines;
    for (std::size_t i = 0; i < row->lineCount(); ++i) lines.push_back(row->line(i)->text());
    EXPECT_EQ(lines, c.lines);
    for (const auto& [key, choice] : c.settings) {
      ASSERT_TRUE(pane->adminChangeSetting(key));
      EXPECT_EQ(pane->adminChangeSetting(key)->line(0)->text(), choice);
    }
    EXPECT_EQ(pane->adminChangeSetting("AllowSsh"), nullptr);
    EXPECT_EQ(pane->adminChangeSetting("EnableSmartClipboard") != nullptr, !c.settings.empty());
  }

  commands_.lines.clear();
  QTest::mouseClick(testing::shown_button(pane->adminChangeRow(), "Approve"), Qt::LeftButton);
  EXPECT_EQ(sent(), std::vector<std::string>{R"(desk_admin_approve:{"id":"x-1")"});
  EXPECT_EQ(pane->adminChangeSection()->footer()->text(), "Saving\u2026");
  // Approved: the offer is gone, the answer stays in its place until it fades.
  const std::string rid = *model_.pending(Model::Pending::deskAdmin);
  load([&](Json& doc) {
    doc["site"].erase("admin");
    doc["results"][rid] = {{"ok", true}, {"message", "Front Desk is your desk administrator now."}};
  });
  EXPECT_TRUE(pane->adminChangeSection()->isVisible());
  EXPECT_FALSE(pane->adminChangeRow()->isVisible());
  EXPECT_EQ(pane->adminChangeSection()->footer()->text(),
            "Front Desk is your desk administrator now.");
  clock_.advance(7s);
  EXPECT_FALSE(pane->adminChangeSection()->isVisible());
}

TEST_F(DesksPaneTest, RenameEditsOneDeskAtATimeAndSendsItsId) {
  open();
  QTest::mouseClick(pane->desk("desk-1")->renameButton(), Qt::LeftButton);
  QTest::mouseClick(pane->desk("desk-2")->renameButton(), Qt::LeftButton);
  EXPECT_FALSE(pane->desk("desk-1")->nameField()->isVisible());
  EXPECT_TRUE(pane->desk("desk-1")->nameLabel()->isVisible());
  QLineEdit* field = pane->desk("desk-2")->nameField();
  EXPECT_TRUE(field->isVisible());
  EXPECT_EQ(field->text(), "Solo");

  // The engine renames the desk meanwhile: the edit and its text stay.
  QTest::keyClicks(field, " desk");
  load([](Json& doc) {
    two_desks(doc);
    doc["site"]["admin"]["desks"][1]["name"] = "Renamed elsewhere";
  });
  EXPECT_EQ(field->text(), "Solo desk");
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(sent(), std::vector<std::string>{R"(site_name:{"id":"desk-2","label":"Solo desk")"});
  EXPECT_FALSE(field->isVisible());
  EXPECT_EQ(pane->renaming(), std::nullopt);
}

TEST_F(DesksPaneTest, SettingChoicesShowTheModeAndSendTheirWords) {
  open([](Json& doc) {
    doc["site"]["admin"]["settings"].push_back(
        {{"key", "ShareLocalInput"}, {"label", "Share"}, {"mode", "default"}, {"value", false}});
  });
  for (auto [key, index] : std::vector<std::pair<std::string, int>>{
           {"EnableSmartClipboard", 3}, {"AllowSsh", 0}, {"ShareLocalInput", 2}}) {
    EXPECT_EQ(pane->settingPicker(key)->currentIndex(), index) << key;
  }
  struct Case {
    int index;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {0, R"(site_setting:{"id":"AllowSsh","label":"","monitor":"none")"},
           {1, R"(site_setting:{"id":"AllowSsh","label":"true","monitor":"default")"},
           {2, R"(site_setting:{"id":"AllowSsh","label":"false","monitor":"default")"},
           {3, R"(site_setting:{"id":"AllowSsh","label":"true","monitor":"locked")"},
           {4, R"(site_setting:{"id":"AllowSsh","label":"false","monitor":"locked")"},
       }) {
    commands_.lines.clear();
    pane->settingPicker("AllowSsh")->activated(c.index);
    EXPECT_EQ(sent(), std::vector<std::string>{c.line});
    EXPECT_EQ(pane->settingPicker("AllowSsh")->currentIndex(), c.index);
    EXPECT_EQ(pane->settingsSection()->footer()->text(), "Saving\u2026");
  }

  open([](Json& doc) { doc["site"]["admin"]["settings"] = Json::array(); });
  EXPECT_FALSE(pane->settingsSection()->isVisible());
}

}  // namespace
}  // namespace veldrune::app
