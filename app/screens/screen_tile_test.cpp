// The lines of a tile, their warnings and menus, how many fit, where the pointer mark goes,
// the computers the Screens page lists, and the advanced sheet's fields.
#include "app/screens/screen_tile.hpp"

#include <gtest/gtest.h>

#include "app/screens/advanced_screen.hpp"
#include "app/screens/screens_page.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

DeskScreen::Computer pc(std::string id, bool online = true, bool positioned = true,
                        std::string reason = "", bool self = false) {
  DeskScreen::Computer c;
  c.node_id = id;
  c.machine_name = "Name of " + id;
  c.online = online;
  c.positioned = positioned;
  c.reason = std::move(reason);
  c.this_ = self;
  return c;
}

DeskScreen::Input input(std::int64_t code, std::string node = "", std::string how = "unknown",
                        bool empty = false, std::vector<std::string> maybe = {}) {
  DeskScreen::Input i;
  i.code = code;
  i.name = "In " + std::to_string(code);
  i.node_id = node;
  i.machine_name = node.empty() ? "" : "Name of " + node;
  i.how = std::move(how);
  i.empty = empty;
  i.maybe = std::move(maybe);
  return i;
}

struct RowCase {
  const char* name;
  DeskScreen screen;
  // id, text, node, showing, dim, warning
  std::vector<std::tuple<std::string, std::string, std::string, bool, bool, std::string>> rows;
};

TEST(ScreenTile, RowsTellWhoIsOnEachInput) {
  DeskScreen inputs;
  inputs.showing = "B";
  inputs.computers = {pc("a", false), pc("b", true, false), pc("c", true, false, "No edge"),
                      pc("d")};
  inputs.inputs = {
      input(15, "A", "confirmed"),           input(17, "B", "deduced"),
      input(18, "C", "confirmed"),           input(19, "D", "unknown", false, {"x", "y"}),
      input(20, "", "unknown", true, {"x"}), input(21, "D", "confirmed", true)};
  DeskScreen computers;
  computers.showing = "b";
  computers.computers = {pc("a", true, true, "", true), pc("b")};
  DeskScreen alone = computers;
  alone.computers = {pc("a", true, true, "", true)};
  alone.showing = "a";
  const std::vector<RowCase> cases = {
      {"inputs",
       inputs,
       {{"i15", "Name of A", "A", false, false, "Offline"},
        {"i17", "Name of B", "B", true, false, "Can't take the pointer from an edge"},
        {"i18", "Name of C", "C", false, false, "No edge"},
        {"i19", "Not known", "", false, true, "Could be x or y"},
        {"i20", "Empty", "", false, true, ""},
        {"i21", "Empty", "D", false, false, ""}}},
      {"computers when the inputs are unknown",
       computers,
       {{"ca", "Name of a (this computer)", "a", false, false, ""},
        {"cb", "Name of b", "b", true, false, ""}}},
      {"one computer is never marked showing",
       alone,
       {{"ca", "Name of a (this computer)", "a", false, false, ""}}},
      {"no inputs and no computers", DeskScreen{}, {}},
  };
  for (const RowCase& c : cases) {
    std::vector<TileRow> rows = ScreenTile::rows(c.screen);
    ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto [id, text, node, showing, dim, warning] = c.rows[i];
      EXPECT_EQ(rows[i].id, id) << c.name;
      EXPECT_EQ(rows[i].text, text) << c.name << " " << id;
      EXPECT_EQ(rows[i].node, node) << c.name << " " << id;
      EXPECT_EQ(rows[i].showing, showing) << c.name << " " << id;
      EXPECT_EQ(rows[i].dim, dim) << c.name << " " << id;
      EXPECT_EQ(rows[i].warning, warning) << c.name << " " << id;
    }
  }
}

TEST(ScreenTile, RowsThatFitTheTile) {
  // Room for rows is the tile height less 33 points; each row 13 to 17 points.
  struct Case {
    std::size_t rows;
    double height;
    RowFit fit;
  };
  for (const Case& c : std::vector<Case>{
           {0, 200, {17, 0, 0}},
           {3, 33 + 51, {17, 3, 0}},
           {5, 33 + 45, {13, 2, 3}},  // 45 / 9 = 5 -> 13; 45 / 13 = 3 fit: two and "3 more"
           {4, 33 + 17, {13, 0, 4}},  // one fits: only the overflow line with the full count
           {2, 33 + 12, {13, 0, 0}},  // none fits: nothing at all
           {2, 20, {13, 0, 0}},
       }) {
    EXPECT_EQ(ScreenTile::fit(c.rows, c.height), c.fit) << c.rows << " rows in " << c.height;
  }
}

TEST(ScreenTile, PointerMarkFollowsTheEngine) {
  ScreenLayout layout;
  layout.active = true;
  DeskScreen mine;
  mine.computers = {pc("me", true, true, "", true), pc("other")};
  DeskScreen theirs;
  theirs.showing = "OTHER";
  layout.desk.screens = {mine, theirs};
  EXPECT_TRUE(ScreenTile::pointerHere(layout, mine)) << "this computer's, showing nothing";
  EXPECT_FALSE(ScreenTile::pointerHere(layout, theirs));
  layout.pointer_on = "other";
  EXPECT_FALSE(ScreenTile::pointerHere(layout, mine));
  EXPECT_TRUE(ScreenTile::pointerHere(layout, theirs)) << "showing the pointer's computer";
  layout.active = false;
  EXPECT_FALSE(ScreenTile::pointerHere(layout, theirs)) << "inactive layout";
  layout.desk.screens[0].pointer = true;
  EXPECT_TRUE(ScreenTile::pointerHere(layout, layout.desk.screens[0])) << "a flag decides";
  EXPECT_FALSE(ScreenTile::pointerHere(layout, theirs));
}

class TileMenus : public testing::ModelFixture {};

TEST_F(TileMenus, EntriesAndWhatTheySend) {
  DeskScreen screen;
  screen.key = "MON";
  screen.computers = {pc("a"), pc("b")};
  screen.inputs = {input(15, "a", "confirmed"), input(17, "b", "deduced"), input(18),
                   input(19, "", "unknown", true), input(20, "a", "confirmed", true)};
  struct Case {
    std::size_t row;
    std::vector<std::string> entries;  // "-" before an entry that opens a group
  };
  const std::vector<Case> cases = {
      {0, {"Switch to Name of a", "-This is Name of b", "Not sure who's here"}},
      {1,
       {"Switch to Name of b", "-This is Name of a", "This is Name of b", "Not sure who's here"}},
      {2, {"-This is Name of a", "This is Name of b", "-Nothing here"}},
      {3, {"-This is Name of a", "This is Name of b", "-Something is here"}},
      {4,
       {"Switch to Name of a", "-This is Name of b", "Not sure who's here", "-Something is here"}},
  };
  std::vector<TileRow> rows = ScreenTile::rows(screen);
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    for (const MenuEntry& e : ScreenTile::menu(rows[c.row], screen, model_)) {
      texts.push_back((e.separatorBefore ? "-" : "") + e.text);
    }
    EXPECT_EQ(texts, c.entries) << rows[c.row].id;
  }
  // Claims and the empty mark reach the engine with the node id and the input's code.
  auto run = [&](std::size_t row, const std::string& text) {
    for (const MenuEntry& e : ScreenTile::menu(rows[row], screen, model_)) {
      if (e.text == text) e.run();
    }
    std::string line = commands_.lines.back();
    if (auto at = line.find(",\"rid\""); at != std::string::npos) line.erase(at, 21);
    return line;
  };
  EXPECT_EQ(run(2, "This is Name of b"), R"(port_set:{"code":"18","id":"b"})");
  EXPECT_EQ(run(2, "Nothing here"), R"(port_empty:{"code":18,"empty":true,"key":"MON"})");
  EXPECT_EQ(run(3, "Something is here"), R"(port_empty:{"code":19,"empty":false,"key":"MON"})");
  EXPECT_EQ(run(0, "Not sure who's here"), R"(port_set:{"code":"0","id":"a"})");
  // One computer and one input: nothing to switch between.
  DeskScreen single;
  single.computers = {pc("a")};
  single.inputs = {input(15, "a", "deduced")};
  TileRow only = ScreenTile::rows(single)[0];
  EXPECT_FALSE(ScreenTile::clickable(only, single, true));
  EXPECT_EQ(ScreenTile::menu(only, single, model_).front().text, "This is Name of a");
}

TEST(ScreensPage, AttentionListsEachComputerOnceWithWhy) {
  ScreenLayout layout;
  DeskScreen unnamed;
  unnamed.computers = {pc("me", true, true, "", true), pc("off", false), pc("ok"),
                       pc("stuck", true, true, "Behind a firewall"), pc("edge", true, false)};
  unnamed.computers[3].can_cross = false;
  DeskScreen named;
  named.name = "Left";
  named.computers = {pc("OFF", true, false), pc("why", true, false, "No screens reported")};
  layout.desk.screens = {unnamed, named};
  ScreenLayout::Computer placed_off;
  placed_off.node_id = "gone";
  placed_off.machine_name = "";
  placed_off.placed = true;
  ScreenLayout::Computer listed = placed_off;
  listed.node_id = "Edge";
  ScreenLayout::Computer unplaced = placed_off;
  unplaced.node_id = "away";
  unplaced.placed = false;
  layout.computers = {placed_off, listed, unplaced};
  const std::vector<Attention> expected = {
      {"off", "Name of off", "Offline"},
      {"stuck", "Name of stuck", "Behind a firewall"},
      {"edge", "Name of edge",
       "On Screen, but can't take the pointer from an edge. Come back with the keep-local "
       "shortcut."},
      {"why", "Name of why", "No screens reported"},
      {"gone", "gone", "Offline"},
  };
  EXPECT_EQ(attention(layout), expected);
}

TEST(AdvancedScreen, FieldsSizesDiagonalsAndWhatSaveSends) {
  DeskScreen s;
  s.key = "K";
  s.name = "DELL";
  s.detected_name = "DELL";
  s.width_mm = 597.4;
  s.height_mm = 336.2;
  ScreenFields f = ScreenFields::load(s);
  EXPECT_EQ(f.name, "");
  EXPECT_EQ(f.width, 597);
  EXPECT_EQ(f.height, 336);
  EXPECT_DOUBLE_EQ(f.diagonal, 27.0);
  EXPECT_FALSE(f.canSave(s));

  struct DiagonalCase {
    double inches;
    std::int64_t width, height;
    double diagonal;
    std::string refusal;
  };
  for (const DiagonalCase& c : std::vector<DiagonalCase>{
           {24, 531, 299, 24, ""},
           {0, 597, 336, 27.0, ""},
           {-3, 597, 336, 27.0, ""},
           {1e300, 597, 336, 27.0, ScreenFields::kSizeRange},
           {0.5, 597, 336, 27.0, ScreenFields::kSizeRange},
       }) {
    ScreenFields g = f;
    EXPECT_EQ(g.setDiagonal(c.inches), c.refusal) << c.inches;
    EXPECT_EQ(std::pair(g.width, g.height), std::pair(c.width, c.height)) << c.inches;
    EXPECT_DOUBLE_EQ(g.diagonal, c.diagonal) << c.inches;
  }
  ScreenFields shapeless;
  EXPECT_EQ(shapeless.setDiagonal(24), "");
  EXPECT_EQ(shapeless.width, 0) << "a diagonal needs a known shape";
  EXPECT_DOUBLE_EQ(ScreenFields::diagonalOf(600, 336), 27.1);

  struct SaveCase {
    const char* name;
    std::function<void(ScreenFields&, DeskScreen&)> change;
    std::string sent;  // empty: Save is disabled
  };
  const std::vector<SaveCase> saves = {
      {"nothing changed", [](ScreenFields&, DeskScreen&) {}, ""},
      {"size alone, no name", [](ScreenFields& g, DeskScreen&) { g.width = 600; },
       R"({"height_mm":336,"key":"K","width_mm":600})"},
      {"name trimmed of spaces and tabs",
       [](ScreenFields& g, DeskScreen&) { g.name = " \tDesk left \t"; },
       R"({"key":"K","name":"Desk left"})"},
      {"a cleared custom name is sent empty",
       [](ScreenFields& g, DeskScreen& d) {
         d.name = "Mine";
         g.name = "";
       },
       R"({"key":"K","name":""})"},
      {"rotation only when the engine does not know it",
       [](ScreenFields& g, DeskScreen& d) {
         g.rotation = 90;
         d.rotation_known = false;
       },
       R"({"key":"K","rotation":90})"},
      {"known rotation is never sent", [](ScreenFields& g, DeskScreen&) { g.rotation = 90; }, ""},
  };
  for (const SaveCase& c : saves) {
    ScreenFields g = f;
    DeskScreen d = s;
    c.change(g, d);
    EXPECT_EQ(g.canSave(d), !c.sent.empty()) << c.name;
    if (!c.sent.empty()) {
      EXPECT_EQ(g.saveFields(d).dump(), c.sent) << c.name;
    }
  }
  DeskScreen estimated = s;
  estimated.size_source = "estimated";
  EXPECT_FALSE(ScreenFields::canReset(estimated));
  estimated.size_source = "set";
  EXPECT_TRUE(ScreenFields::canReset(estimated));
}

}  // namespace
}  // namespace veldrune::app
