// The editor on a desk of two monitor groups: dragging, precise dragging, arrow keys, Apply and
// Revert, the tile menus' claims, clearing everything, and a read-only canvas.
#include "app/screens/screens_editor.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>

#include "app/screens/advanced_screen.hpp"
#include "app/screens/screens_canvas.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

using Positions = Model::Positions;

// Two monitors of two computers that share nothing: two groups, side by side.
Json two_groups() {
  return Json::parse(R"({
    "available": true, "active": true, "computers": [], "segments": [],
    "desk": {"screens": [
      {"key": "L", "name": "Left", "width_mm": 600, "height_mm": 340, "placed": true,
       "x_mm": 0, "y_mm": 0, "this": true, "showing": "me",
       "computers": [{"node_id": "me", "machine_name": "Mine", "this": true, "online": true}]},
      {"key": "R", "name": "Right", "width_mm": 500, "height_mm": 300, "placed": true,
       "x_mm": 600, "y_mm": 0, "showing": "pc-b",
       "computers": [{"node_id": "me", "machine_name": "Mine", "this": true, "online": true,
                      "positioned": false},
                     {"node_id": "pc-b", "machine_name": "Desk B", "online": true}],
       "inputs": [{"code": 15, "name": "DP", "node_id": "pc-b", "machine_name": "Desk B",
                   "how": "confirmed"},
                  {"code": 17, "name": "HDMI"}]}
    ]}})");
}

// The line sent, without its request id.
std::string without_rid(std::string line) {
  auto at = line.find("\"rid\":\"");
  if (at == std::string::npos) return line;
  line.erase(at, 20);
  if (at > 0 && line[at - 1] == ',') {
    line.erase(at - 1, 1);
  } else if (at < line.size() && line[at] == ',') {
    line.erase(at, 1);
  }
  return line;
}

class Editor : public testing::ModelFixture {
 protected:
  void SetUp() override {
    load([](Json& doc) { doc["screen_layout"] = two_groups(); });
    make(true);
  }
  void make(bool interactive) {
    editor_ = std::make_unique<ScreensEditor>(
        model_, EditorOptions{.interactive = interactive, .canvasHeight = 300});
    editor_->setBeep([this] { ++beeps_; });
    editor_->setArrangement(*model_.state().screen_layout, model_.deskPositions());
    editor_->resize(640, 520);
    editor_->show();
    QApplication::processEvents();
  }
  ScreensCanvas* canvas() const { return editor_->canvas(); }
  QPointF centre(const std::string& key) const { return canvas()->tileRect(key)->center(); }
  void mouse(QEvent::Type type, QPointF at, Qt::KeyboardModifiers mods = {}) {
    Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, canvas()->mapToGlobal(at), Qt::LeftButton, held, mods);
    QApplication::sendEvent(canvas(), &event);
  }
  void drag(QPointF from, QPointF to, Qt::KeyboardModifiers mods = {}) {
    mouse(QEvent::MouseButtonPress, from, mods);
    mouse(QEvent::MouseMove, from + (to - from) / 2, mods);
    mouse(QEvent::MouseMove, to, mods);
    mouse(QEvent::MouseButtonRelease, to, mods);
  }
  void key(int k, Qt::KeyboardModifiers mods = {}) {
    QKeyEvent event(QEvent::KeyPress, k, mods);
    QApplication::sendEvent(canvas(), &event);
  }
  LayoutPoint at(const std::string& key) const { return editor_->working().at(key); }

  std::unique_ptr<ScreensEditor> editor_;
  int beeps_ = 0;
};

TEST_F(Editor, DragPlacesTheGroupWhereResolveSaysAndSendsNothing) {
  const double scale = editor_->viewport().scale;
  // Drop the right monitor 250 mm left and 37.3 mm down: deep into the left one.
  QPointF travel(-250 * scale, 37.3 * scale);
  LayoutPoint wanted{600 + travel.x() / scale, travel.y() / scale};
  auto expected = LayoutGeometry::resolve(
      editor_->group("R")->rectList(),
      LayoutGeometry::snapped(editor_->group("R")->rectList(), wanted, editor_->others("R")),
      editor_->others("R"));
  ASSERT_TRUE(expected);
  drag(centre("R"), centre("R") + travel);
  EXPECT_EQ(at("R"), *expected);
  EXPECT_FALSE(
      LayoutGeometry::overlaps(editor_->group("R")->rectList(), at("R"), editor_->others("R")));
  EXPECT_EQ(at("L"), (LayoutPoint{0, 0}));
  EXPECT_EQ(model_.deskSelection(), "R") << "the dragged group's monitor is selected";
  EXPECT_FALSE(editor_->drag());
  EXPECT_TRUE(commands_.lines.empty());
}

TEST_F(Editor, PreciseDragRoundsWithoutSnappingOnAltOrCtrl) {
  for (Qt::KeyboardModifier precise : {Qt::AltModifier, Qt::ControlModifier}) {
    model_.setDeskEdit(std::nullopt);
    QApplication::processEvents();
    const double scale = editor_->viewport().scale;
    // Just below and right of the left monitor's corner: it would snap onto both edges.
    QPointF travel(3.4 * scale, 345.6 * scale);
    drag(centre("R"), centre("R") + travel, precise);
    EXPECT_EQ(at("R"), (LayoutPoint{603, 346})) << precise;
    model_.setDeskEdit(std::nullopt);
    QApplication::processEvents();
    drag(centre("R"), centre("R") + travel);
    EXPECT_EQ(at("R"), (LayoutPoint{600, 340})) << "snapped onto the corner without it";
  }
  EXPECT_TRUE(commands_.lines.empty());
}

TEST_F(Editor, ArrowKeysNudgeAndAnOverlappingNudgeBeeps) {
  struct Step {
    const char* what;
    std::string select;  // clicked first when not empty
    int key;
    Qt::KeyboardModifiers mods;
    std::string moved;
    LayoutPoint to;
    int beeps;
  };
  const std::vector<Step> steps = {
      {"no selection: this computer's monitor", "", Qt::Key_Left, {}, "L", {-1, 0}, 0},
      {"Shift moves 10 mm", "", Qt::Key_Left, Qt::ShiftModifier, "L", {-11, 0}, 0},
      {"up", "", Qt::Key_Up, {}, "L", {-11, -1}, 0},
      {"down with Shift", "", Qt::Key_Down, Qt::ShiftModifier, "L", {-11, 9}, 0},
      {"the other group, 1 mm short of its neighbour",
       "R",
       Qt::Key_Left,
       Qt::ShiftModifier,
       "R",
       {590, 0},
       0},
      {"into the neighbour: beep, unchanged",
       "R",
       Qt::Key_Left,
       Qt::ShiftModifier,
       "R",
       {590, 0},
       1},
  };
  model_.setDeskSelection(std::nullopt);
  for (const Step& s : steps) {
    if (!s.select.empty()) {
      mouse(QEvent::MouseButtonPress, canvas()->tileRect(s.select)->topLeft() + QPointF(20, 8));
      mouse(QEvent::MouseButtonRelease, canvas()->tileRect(s.select)->topLeft() + QPointF(20, 8));
      ASSERT_EQ(model_.deskSelection(), s.select) << s.what;
    }
    key(s.key, s.mods);
    EXPECT_EQ(at(s.moved), s.to) << s.what;
    EXPECT_EQ(beeps_, s.beeps) << s.what;
  }
  EXPECT_TRUE(commands_.lines.empty());
}

TEST_F(Editor, ApplySendsWholeMillimetresAndRevertDropsTheEdit) {
  model_.setDeskEdit(Positions{{"L", {0, 0}}, {"R", {600, 0}}});
  EXPECT_FALSE(editor_->edited()) << "an edit equal to the saved positions";
  editor_->set(*editor_->group("R"), {612.5, -40.5});
  EXPECT_TRUE(editor_->edited());
  editor_->revert();
  EXPECT_FALSE(model_.deskEdit());
  EXPECT_EQ(at("R"), (LayoutPoint{600, 0}));

  editor_->set(*editor_->group("R"), {612.5, -40.5});
  QPushButton* apply = nullptr;
  for (QPushButton* b : editor_->findChildren<QPushButton*>()) {
    if (b->text() == "Apply") apply = b;
  }
  ASSERT_TRUE(apply && apply->isEnabled());
  apply->click();
  ASSERT_EQ(commands_.lines.size(), 1u);
  EXPECT_EQ(without_rid(commands_.lines[0]),
            R"(layout_set:{"screens":{"L":{"x":0,"y":0},"R":{"x":613,"y":-41}}})");
  EXPECT_FALSE(model_.deskEdit());
  EXPECT_EQ(model_.layoutDraft(), (Positions{{"L", {0, 0}}, {"R", {613, -41}}}));
}

TEST_F(Editor, TileMenusClaimAnInputOrMarkItEmpty) {
  // The right monitor's lines: DP (Desk B, confirmed) and HDMI (nobody known).
  auto rows = tile_parts(*editor_->screen("R"), *canvas()->tileRect("R")).rows;
  ASSERT_EQ(rows.size(), 2u);
  auto run = [&](std::size_t row, const std::string& text) {
    for (const MenuEntry& e : canvas()->menuAt(rows[row].first.center())) {
      if (e.text == text) e.run();
    }
    EXPECT_FALSE(commands_.lines.empty()) << text;
    return without_rid(commands_.lines.empty() ? "" : commands_.lines.back());
  };
  EXPECT_EQ(run(1, "This is Mine"), R"(port_set:{"code":"17","id":"me"})");
  EXPECT_EQ(run(1, "Nothing here"), R"(port_empty:{"code":17,"empty":true,"key":"R"})");
  // Outside the lines the group's own menu takes it out of the layout.
  std::vector<MenuEntry> group =
      canvas()->menuAt(canvas()->tileRect("R")->bottomRight() - QPointF(4, 4));
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].text, "Remove from layout");
  group[0].run();
  EXPECT_EQ(editor_->working(), (Positions{{"L", {0, 0}}}));
  EXPECT_EQ(editor_->spots().back().origin, (LayoutPoint{0, 340 + 120})) << "the waiting row";
}

TEST_F(Editor, ApplyingWithEverythingRemovedAsksFirst) {
  for (const std::string k : {"L", "R"}) {
    model_.setDeskSelection(k);
    key(Qt::Key_Delete);
  }
  EXPECT_EQ(editor_->working(), Positions{});
  EXPECT_EQ(editor_->hint(), "Drag the screens to where they sit on your desk, then Apply.");
  editor_->apply();
  auto* box = editor_->findChild<QMessageBox*>("clear-layout");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Clear the screen layout?");
  EXPECT_TRUE(commands_.lines.empty()) << "nothing before the answer";
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == "Clear layout") b->click();
  }
  ASSERT_EQ(commands_.lines.size(), 1u);
  EXPECT_EQ(commands_.lines[0].substr(0, 13), "layout_clear:");
  EXPECT_FALSE(model_.deskEdit());
}

TEST_F(Editor, AdvancedSheetTakesADiagonalAndSavesOnReturn) {
  model_.setDeskSelection("L");
  model_.setDeskAdvanced(true);
  auto* sheet = editor_->findChild<AdvancedScreen*>();
  ASSERT_NE(sheet, nullptr);
  QLineEdit* diagonal = nullptr;
  for (QLineEdit* field : sheet->findChildren<QLineEdit*>()) {
    if (field->accessibleName() == "Diagonal") diagonal = field;
  }
  ASSERT_NE(diagonal, nullptr);
  EXPECT_EQ(diagonal->text(), QLocale().toString(27.2, 'f', 1)) << "600 x 340 mm";
  diagonal->setText("24");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, {});
  QApplication::sendEvent(diagonal, &enter);
  ASSERT_EQ(commands_.lines.size(), 1u);
  EXPECT_EQ(without_rid(commands_.lines[0]),
            R"(screen_set:{"height_mm":301,"key":"L","width_mm":530})");
  EXPECT_EQ(diagonal->text(), "24");
}

TEST_F(Editor, AReadOnlyCanvasIgnoresClicksDragsAndKeys) {
  model_.setDeskSelection(std::nullopt);
  make(false);
  EXPECT_FALSE(model_.deskSelection()) << "nothing is selected for a picture";
  mouse(QEvent::MouseButtonPress, centre("L"));
  mouse(QEvent::MouseButtonRelease, centre("L"));
  drag(centre("R"), centre("R") + QPointF(-100, 60));
  key(Qt::Key_Left);
  key(Qt::Key_Delete);
  EXPECT_TRUE(canvas()->menuAt(centre("R")).empty());
  EXPECT_FALSE(model_.deskSelection());
  EXPECT_FALSE(model_.deskEdit());
  EXPECT_TRUE(commands_.lines.empty());
  EXPECT_EQ(canvas()->focusPolicy(), Qt::NoFocus);
}

}  // namespace
}  // namespace veldrune::app
