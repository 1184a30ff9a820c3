// The Shortcuts pane: which rows exist and in what order, and what each toggle and save
// sends and shows at once.
#include "app/panes/shortcuts_pane.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "app/panes/shortcut_row.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

using Row = ShortcutsPane::Row;

AgentState::Computer computer(std::string id, std::string name, bool same_monitor) {
  AgentState::Computer c;
  c.node_id = std::move(id);
  c.machine_name = std::move(name);
  c.same_monitor = same_monitor;
  return c;
}

TEST(ShortcutRows, OnThisMonitorFirstThenEveryOtherStoredShortcutByKey) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> nodes;
    std::vector<AgentState::Computer> computers;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases = {
      {"computers on this monitor keep the state's order, with or without a shortcut",
       {{"b", "Ctrl+Alt+2"}},
       {computer("c", "Cee", true), computer("b", "Bee", true), computer("x", "Ex", false)},
       {{"c", "Cee", ""}, {"b", "Bee", "Ctrl+Alt+2"}}},
      {"the stored key is matched without regard to case and kept as stored",
       {{"mac-abc", "Ctrl+Alt+3"}},
       {computer("Mac-ABC", "Mac", true)},
       {{"mac-abc", "Mac", "Ctrl+Alt+3"}}},
      {"the rest by key in code-point order, named from any listed computer or by the key",
       {{"zed", "Ctrl+1"}, {"Zed2", "Ctrl+2"}, {"away", "Ctrl+3"}, {"Gone", "Ctrl+4"}},
       {computer("AWAY", "Away laptop", false)},
       {{"Gone", "Gone", "Ctrl+4"},
        {"Zed2", "Zed2", "Ctrl+2"},
        {"away", "Away laptop", "Ctrl+3"},
        {"zed", "zed", "Ctrl+1"}}},
      {"nothing stored and no computer here", {}, {computer("x", "Ex", false)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentState::Shortcuts shortcuts;
    shortcuts.nodes = c.nodes;
    EXPECT_EQ(ShortcutsPane::rows(shortcuts, c.computers), c.rows);
  }
}

class ShortcutsPaneTest : public testing::ModelFixture {
 protected:
  void SetUp() override {
    // Desk B shares this monitor and has a shortcut; a computer no longer listed has one too.
    load([](Json& doc) { doc["shortcuts"]["nodes"]["old-9"] = "Ctrl+Alt+9"; });
    pane = std::make_unique<ShortcutsPane>(model_);
    pane->show();
  }
  static void type(ShortcutRow* row, const QString& text) {
    row->field()->setText(text);
    QTest::keyClick(row->field(), Qt::Key_Return);
  }
  std::unique_ptr<ShortcutsPane> pane;
};

TEST_F(ShortcutsPaneTest, TogglingSendsOnlyEnabledAndHidesTheRowsAtOnce) {
  ASSERT_TRUE(pane->nodeRow("desk-b-4d5e6f"));
  ASSERT_TRUE(pane->nodeRow("old-9"));
  EXPECT_TRUE(pane->quickRow()->isVisible());
  EXPECT_TRUE(pane->section()->footer()->isVisible());

  QTest::mouseClick(pane->enabledRow()->toggle(), Qt::LeftButton);
  EXPECT_EQ(commands_.lines, std::vector<std::string>{R"(set_shortcuts:{"enabled":false})"});
  EXPECT_FALSE(pane->enabledRow()->toggle()->isOn());
  EXPECT_FALSE(pane->quickRow()->isVisible());
  EXPECT_FALSE(pane->section()->footer()->isVisible());
  EXPECT_EQ(pane->nodeRow("desk-b-4d5e6f"), nullptr);

  QTest::mouseClick(pane->enabledRow()->toggle(), Qt::LeftButton);
  EXPECT_EQ(commands_.lines.back(), R"(set_shortcuts:{"enabled":true})");
  ASSERT_TRUE(pane->nodeRow("old-9"));
  EXPECT_EQ(pane->nodeRow("old-9")->current(), "Ctrl+Alt+9");
}

TEST_F(ShortcutsPaneTest, SavesGoWhereTheRowBelongsAndShowAtOnce) {
  type(pane->quickRow(), "ctrl+alt+2");
  EXPECT_EQ(commands_.lines, std::vector<std::string>{R"(set_shortcuts:{"quick":"Ctrl+Alt+2"})"});
  EXPECT_EQ(pane->quickRow()->current(), "Ctrl+Alt+2");

  type(pane->nodeRow("desk-b-4d5e6f"), "shift+win+b");
  EXPECT_EQ(commands_.lines.back(),
            R"(set_shortcuts:{"hotkey":"Shift+Win+B","node":"desk-b-4d5e6f"})");
  EXPECT_EQ(pane->nodeRow("desk-b-4d5e6f")->current(), "Shift+Win+B");

  // Removing the shortcut of a computer on this monitor keeps its row, now empty.
  QTest::mouseClick(pane->nodeRow("desk-b-4d5e6f")->removeButton(), Qt::LeftButton);
  EXPECT_EQ(commands_.lines.back(), R"(set_shortcuts:{"hotkey":"","node":"desk-b-4d5e6f"})");
  ASSERT_TRUE(pane->nodeRow("desk-b-4d5e6f"));
  EXPECT_EQ(pane->nodeRow("desk-b-4d5e6f")->current(), "");
  EXPECT_EQ(pane->nodeRow("desk-b-4d5e6f")->field()->placeholderText(), "None");

  // Removing the one of a computer no longer listed removes its row.
  QPointer<ShortcutRow> old = pane->nodeRow("old-9");
  QTest::mouseClick(old->removeButton(), Qt::LeftButton);
  EXPECT_EQ(commands_.lines.back(), R"(set_shortcuts:{"hotkey":"","node":"old-9"})");
  EXPECT_EQ(pane->nodeRow("old-9"), nullptr);
  // The row that was clicked goes once the click is over.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old.isNull());

  // A refused text sends nothing.
  const std::size_t sent = commands_.lines.size();
  type(pane->quickRow(), "ctrl+F13");
  EXPECT_EQ(commands_.lines.size(), sent);
}

TEST_F(ShortcutsPaneTest, ARowKeepsItsTypedTextThroughTheEnginesNextDocument) {
  ShortcutRow* row = pane->nodeRow("desk-b-4d5e6f");
  row->field()->setFocus();
  row->field()->setText("ctrl+alt+");
  load([](Json& doc) { doc["shortcuts"]["nodes"]["old-9"] = "Ctrl+Alt+9"; });
  EXPECT_EQ(pane->nodeRow("desk-b-4d5e6f"), row);
  EXPECT_EQ(row->text(), "ctrl+alt+");
  EXPECT_TRUE(row->saveButton()->isVisible());
}

}  // namespace
}  // namespace veldrune::app
