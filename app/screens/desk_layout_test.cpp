// Grouping the desk's monitors into rigid groups, each group's arrangement from saved positions
// and the computers' own screen arrangements, where a group stands, and the saved positions.
#include "app/screens/desk_layout.hpp"

#include <gtest/gtest.h>

namespace veldrune::app {
namespace {

using Positions = DeskLayout::Positions;
using Computers = std::vector<ScreenLayout::Computer>;

DeskScreen monitor(std::string key, double w, double h,
                   std::vector<std::pair<std::string, bool>> on = {}, std::string name = "") {
  DeskScreen s;
  s.key = std::move(key);
  s.name = std::move(name);
  s.width_mm = w;
  s.height_mm = h;
  for (auto& [id, positioned] : on) {
    DeskScreen::Computer c;
    c.node_id = id;
    c.machine_name = id;
    c.positioned = positioned;
    s.computers.push_back(c);
  }
  return s;
}

struct Shown {
  std::string key = "", shared_key = "", id = "", name = "";
  double x = 0, y = 0;
};

ScreenLayout::Computer layout_computer(std::string id, std::vector<Shown> screens) {
  ScreenLayout::Computer c;
  c.node_id = std::move(id);
  for (const Shown& s : screens) {
    ScreenLayout::Screen screen;
    screen.key = s.key;
    screen.shared_key = s.shared_key;
    screen.id = s.id;
    screen.name = s.name;
    screen.group_mm = {s.x, s.y, 999, 999};  // the computer's own size is never used
    c.screens.push_back(screen);
  }
  return c;
}

struct GroupCase {
  const char* name;
  std::vector<DeskScreen> screens;
  Positions positions;
  Computers computers;
  std::vector<DeskGroup> groups;
  std::vector<std::optional<LayoutPoint>> origins;
};

TEST(DeskLayout, GroupsAndArrangesTheMonitors) {
  const Computers x_knows_ab = {layout_computer("X", {{.key = "A"}, {.key = "B", .x = 600}})};
  const DeskGroup ab{{"A", "B"}, {{"A", {0, 0, 600, 340}}, {"B", {600, 0, 600, 340}}}};
  const std::vector<GroupCase> cases = {
      {"saved position of one, the computer places the other",
       {monitor("A", 600, 340, {{"X", true}}), monitor("B", 600, 340, {{"X", true}})},
       {{"A", {100, 50}}},
       x_knows_ab,
       {ab},
       {LayoutPoint{100, 50}}},
      {"nothing saved: laid down in the computer's own coordinates",
       {monitor("A", 600, 340, {{"X", true}}), monitor("B", 600, 340, {{"X", true}})},
       {},
       x_knows_ab,
       {ab},
       {std::nullopt}},
      {"a monitor no computer knows goes right of the others, with the default size",
       {monitor("A", 600, 340, {{"ghost", true}}), monitor("C", 0, 0, {{"ghost", true}})},
       {{"A", {0, 0}}},
       {},
       {{{"A", "C"}, {{"A", {0, 0, 600, 340}}, {"C", {600, 0, 520, 300}}}}},
       {LayoutPoint{0, 0}}},
      {"node ids compare without regard to case",
       {monitor("A", 100, 100, {{"pc-1", true}}), monitor("B", 100, 100, {{"PC-1", true}})},
       {},
       {},
       {{{"A", "B"}, {{"A", {0, 0, 100, 100}}, {"B", {100, 0, 100, 100}}}}},
       {std::nullopt}},
      {"an entry that is not positioned joins nothing; list order kept",
       {monitor("B", 100, 50, {{"pc-1", false}}), monitor("A", 100, 50, {{"pc-1", true}})},
       {{"A", {5, 5}}},
       {},
       {{{"B"}, {{"B", {0, 0, 100, 50}}}}, {{"A"}, {{"A", {0, 0, 100, 50}}}}},
       {std::nullopt, LayoutPoint{5, 5}}},
      {"screens of one computer group even when it is on neither monitor",
       {monitor("A", 100, 50), monitor("Z", 10, 10), monitor("B", 100, 50)},
       {},
       {layout_computer("Y", {{.key = "B"}, {.key = ""}, {.key = "A"}})},
       {{{"A", "B"}, {{"A", {0, 0, 100, 50}}, {"B", {100, 0, 100, 50}}}},
        {{"Z"}, {{"Z", {0, 0, 10, 10}}}}},
       {std::nullopt, std::nullopt}},
      {"saved positions win over the computer's arrangement",
       {monitor("A", 600, 340, {{"X", true}}), monitor("B", 600, 340, {{"X", true}})},
       {{"A", {0, 0}}, {"B", {0, 400}}},
       x_knows_ab,
       {{{"A", "B"}, {{"A", {0, 0, 600, 340}}, {"B", {0, 400, 600, 340}}}}},
       {LayoutPoint{0, 0}}},
      {"normalised to the group's top-left corner",
       {monitor("A", 100, 100, {{"X", true}}), monitor("B", 50, 50, {{"X", true}})},
       {{"B", {-30, -20}}},
       {layout_computer("X", {{.key = "A", .x = 10, .y = 10}, {.key = "B", .x = 110, .y = -40}})},
       {{{"A", "B"}, {{"A", {0, 50, 100, 100}}, {"B", {100, 0, 50, 50}}}}},
       {LayoutPoint{-130, -20}}},
      {"no monitors", {}, {}, {}, {}, {}},
  };
  for (const GroupCase& c : cases) {
    std::vector<DeskGroup> groups = DeskLayout::groups(c.screens, c.positions, c.computers);
    EXPECT_EQ(groups, c.groups) << c.name;
    for (std::size_t i = 0; i < groups.size() && i < c.origins.size(); ++i) {
      EXPECT_EQ(DeskLayout::origin(groups[i], c.positions), c.origins[i]) << c.name << " #" << i;
    }
  }
}

TEST(DeskLayout, FindsAComputersScreenByKeySharedKeyOwnerAndIdThenName) {
  struct Case {
    const char* name;
    std::vector<Shown> screens;
    double b_at;  // where B lands right of A, from the matched screen
  };
  // A is always matched by its key at x 0; B ("b-key", named "Wide") by the stages in turn.
  const std::vector<Case> cases = {
      {"key first, even after an unkeyed match",
       {{.key = "A"}, {.shared_key = "b-key", .x = 300}, {.key = "b-key", .x = 200}},
       200},
      {"shared key of an unkeyed screen", {{.key = "A"}, {.shared_key = "b-key", .x = 300}}, 300},
      {"owner and id of an unkeyed screen, lower-cased",
       {{.key = "A"}, {.id = "7", .name = "Wide", .x = 400}},
       400},
      {"name last", {{.key = "A"}, {.name = "Wide", .x = 500}}, 500},
      {"a keyed screen is never matched by name",
       {{.key = "A"}, {.key = "other", .name = "Wide", .x = 500}},
       100},
  };
  for (const Case& c : cases) {
    std::vector<DeskScreen> screens = {monitor("A", 100, 50, {{"PC-X", true}}),
                                       monitor("b-key", 100, 50, {{"PC-X", true}}, "Wide")};
    if (std::string(c.name).starts_with("owner")) screens[1].key = "pc-x/7";
    std::vector<DeskGroup> groups =
        DeskLayout::groups(screens, {}, {layout_computer("PC-X", c.screens)});
    ASSERT_EQ(groups.size(), 1u) << c.name;
    EXPECT_EQ(groups[0].rects.at(screens[1].key).minX(), c.b_at) << c.name;
  }
}

TEST(DeskLayout, GroupMembersAndPositions) {
  DeskGroup none;
  EXPECT_EQ(none.id(), "");
  EXPECT_EQ(none.size(), (MMSize{0, 0}));
  DeskGroup g{{"A", "B", "C"}, {{"B", {0.4, 0, 10, 10}}, {"A", {20, 5, 10, 20}}}};
  EXPECT_EQ(g.id(), "A");
  EXPECT_EQ(g.rectList(), (std::vector<Rect>{{20, 5, 10, 20}, {0.4, 0, 10, 10}}));
  EXPECT_EQ(g.size(), (MMSize{30, 25}));
  Positions at = DeskLayout::positions(g, {0.2, -2.5});
  EXPECT_EQ(at, (Positions{{"A", {20, 3}}, {"B", {1, -3}}})) << "0.6 rounds to 1; -2.5 to -3";
  EXPECT_EQ(DeskLayout::origin(g, {{"C", {1, 1}}, {"B", {10, 10}}}), (LayoutPoint{9.6, 10}))
      << "C has no rectangle, so B decides";
}

TEST(DeskLayout, SetFieldsWritesWholeMillimetres) {
  EXPECT_EQ(DeskLayout::setFields({{"A", {10.5, -2.5}}}, std::nullopt).dump(),
            R"({"screens":{"A":{"x":11,"y":-3}}})");
  EXPECT_EQ(DeskLayout::setFields({{"A", {0, 0}}}, Json{{"corner_px", 60}}).dump(),
            R"({"options":{"corner_px":60},"screens":{"A":{"x":0,"y":0}}})");
  EXPECT_EQ(DeskLayout::setFields({}, std::nullopt).dump(), R"({"screens":{}})");
}

}  // namespace
}  // namespace veldrune::app
