#include "app/model/screen_layout.hpp"

#include <gtest/gtest.h>

namespace veldrune::app {
namespace {

template <class T>
std::optional<T> decode(const std::string& text) {
  auto json = parse_json(text);
  if (!json) return std::nullopt;
  T out{};
  if (!read_value(*json, out)) return std::nullopt;
  return out;
}

ScreenLayout layout(const std::string& text) {
  auto decoded = decode<ScreenLayout>(text);
  EXPECT_TRUE(decoded) << text;
  return decoded.value_or(ScreenLayout());
}

TEST(ScreenLayoutModel, AnEmptyObjectIsTheEmptyLayout) {
  ScreenLayout empty = layout("{}");
  EXPECT_EQ(empty, ScreenLayout());
  EXPECT_TRUE(empty.options.no_cross_while_button);
  EXPECT_TRUE(empty.options.avoid_corners);
  EXPECT_EQ(empty.options.corner_px, 40);
  EXPECT_EQ(empty.options.keep_local_shortcut, "ScrollLock");
  EXPECT_EQ(empty.options.find_pointer_shortcut, "Ctrl+Alt+F");
  EXPECT_FALSE(empty.options.flash_on_cross);
  EXPECT_TRUE(empty.desk.screens.empty());
  for (const char* not_object : {"[]", "\"layout\"", "3", "null"}) {
    EXPECT_FALSE(decode<ScreenLayout>(not_object)) << not_object;
  }
}

TEST(ScreenLayoutModel, OptionsFallBackOneByOneOrAllTogether) {
  auto options = layout(R"({"options": {"corner_px": 0, "keep_local_shortcut": "",
                                          "avoid_corners": "no", "flash_on_cross": true}})")
                     .options;
  EXPECT_EQ(options.corner_px, 0);
  EXPECT_EQ(options.keep_local_shortcut, "");
  EXPECT_TRUE(options.avoid_corners);
  EXPECT_TRUE(options.flash_on_cross);
  EXPECT_EQ(options.find_pointer_shortcut, "Ctrl+Alt+F");
  for (const char* whole : {R"("fast")", "[1]", "null"}) {
    EXPECT_EQ(layout(std::string(R"({"options": )") + whole + "}").options, ScreenLayout::Options())
        << whole;
  }
}

TEST(ScreenLayoutModel, ComputersWithoutANodeIdAreDroppedInOrder) {
  auto computers = layout(R"({"computers": [
      {"node_id": "a"}, {"machine_name": "no id"}, {"node_id": ""}, {"node_id": 5},
      {"node_id": "b", "machine_name": ""}, "c", {"node_id": "d", "machine_name": 7}]})")
                       .computers;
  ASSERT_EQ(computers.size(), 3u);
  EXPECT_EQ(computers[0].node_id, "a");
  EXPECT_EQ(computers[0].machine_name, "a");
  EXPECT_EQ(computers[1].node_id, "b");
  EXPECT_EQ(computers[1].machine_name, "");
  EXPECT_EQ(computers[2].machine_name, "d");
}

TEST(ScreenLayoutModel, ScreenRectanglesAndComputerExtent) {
  struct Case {
    const char* screens;
    std::vector<MMRect> rects;
    MMSize size;
  };
  const Case cases[] = {
      // A rectangle without a width takes the physical size at the origin.
      {R"([{"group_mm": {"x": 10, "y": 20, "w": 0, "h": 50}, "width_mm": 600, "height_mm": 340}])",
       {{0, 0, 600, 340}},
       {600, 340}},
      {R"([{"group_mm": {"x": 10, "y": 20, "w": 300, "h": 50}, "width_mm": 600}])",
       {{10, 20, 300, 50}},
       {310, 70}},
      {R"([{"group_mm": {"x": 100, "y": 0, "w": 200, "h": 100}},
           {"group_mm": {"x": 300, "y": 0, "w": 200, "h": 100}}])",
       {{100, 0, 200, 100}, {300, 0, 200, 100}},
       {500, 100}},
      // No usable size anywhere: the fallback rectangle.
      {"[]", {{0, 0, 300, 190}}, {300, 190}},
      {R"([{"group_mm": null}, {"group_mm": "x", "width_mm": 500}])",
       {{0, 0, 300, 190}},
       {300, 190}},
      // A negative side is kept as read and spans backwards.
      {R"([{"group_mm": {"x": 50, "y": 0, "w": -20, "h": 10}}])", {{50, 0, -20, 10}}, {50, 10}},
      // Elements that are not objects are dropped.
      {R"([7, {"group_mm": {"x": 0, "y": 0, "w": 1, "h": 2}}])", {{0, 0, 1, 2}}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screens);
    auto computers =
        layout(std::string(R"({"computers": [{"node_id": "n", "screens": )") + c.screens + "}]}")
            .computers;
    ASSERT_EQ(computers.size(), 1u);
    EXPECT_EQ(computers[0].rects(), c.rects);
    EXPECT_EQ(computers[0].size(), c.size);
  }
}

TEST(ScreenLayoutModel, OffersAndSegments) {
  EXPECT_FALSE(layout(R"({"offer": null})").offer);
  EXPECT_FALSE(layout(R"({"offer": []})").offer);
  auto offer = layout(R"({"offer": {"from": "b", "version": 3.0, "computers": ["a", 1]}})").offer;
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, 3);
  EXPECT_TRUE(offer->computers.empty());
  auto segments =
      layout(R"({"segments": [{"edge": "left", "x1_mm": 1.5}, null, {"to_node": 4}]})").segments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].x1_mm, 1.5);
  EXPECT_EQ(segments[1].to_node, "");
}

DeskScreen desk_screen(const std::string& members) {
  auto desk = layout(R"({"desk": {"screens": [{"key": "k")" + members + "}]}}").desk;
  EXPECT_EQ(desk.screens.size(), 1u);
  return desk.screens.empty() ? DeskScreen() : desk.screens[0];
}

TEST(DeskModel, ScreensNeedAKey) {
  auto screens = layout(R"({"desk": {"screens": [{"name": "none"}, {"key": ""}, {"key": 3},
                         {"key": "a"}, "b", {"key": "c"}]}})")
                     .desk.screens;
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].key, "a");
  EXPECT_EQ(screens[1].key, "c");
  EXPECT_TRUE(layout(R"({"desk": "monitors"})").desk.screens.empty());
}

TEST(DeskModel, AScreenWithOnlyAKeyTakesEveryDefault) {
  DeskScreen screen = desk_screen("");
  EXPECT_EQ(screen.name, "");
  EXPECT_EQ(screen.size(), (MMSize{520, 300}));
  EXPECT_EQ(screen.inches(), "");
  EXPECT_EQ(screen.title(), "Screen");
  EXPECT_EQ(screen.size_source, "monitor");
  EXPECT_TRUE(screen.rotation_known);
  EXPECT_EQ(screen.rotation, 0);
  EXPECT_TRUE(screen.computers.empty());
  EXPECT_TRUE(screen.inputs.empty());
}

TEST(DeskModel, SizesAndDiagonals) {
  struct Case {
    const char* members;
    MMSize size;
    std::string inches;
  };
  const Case cases[] = {
      {R"(, "width_mm": 600, "height_mm": 0)", {600, 300}, ""},
      {R"(, "width_mm": "600", "height_mm": 340)", {520, 340}, ""},
      {R"(, "diagonal_in": 27)", {520, 300}, "27\u2033"},
      {R"(, "width_mm": 527, "height_mm": 296)", {527, 296}, "24\u2033"},
      {R"(, "width_mm": 600, "height_mm": 340, "diagonal_in": 0)", {600, 340}, "27\u2033"},
      {R"(, "width_mm": 1e308, "height_mm": 1e308)", {1e308, 1e308}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    DeskScreen screen = desk_screen(c.members);
    EXPECT_EQ(screen.size(), c.size);
    EXPECT_EQ(screen.inches(), c.inches);
  }
}

TEST(DeskModel, InputsNeedAPositiveCodeAndKnowWhoIsOnThem) {
  DeskScreen screen = desk_screen(R"(, "inputs": [
      {"code": 0}, {"code": -3}, {"code": "15"}, {"code": 15},
      {"code": 16, "node_id": "Laptop-1", "how": "unknown"},
      {"code": 17.0, "name": "", "node_id": "laptop-1", "how": "deduced", "maybe": ["a", 2]},
      {"code": 18, "how": "confirmed"},
      {"code": 19, "node_id": "x", "how": null}])");
  ASSERT_EQ(screen.inputs.size(), 5u);
  EXPECT_EQ(screen.inputs[0].name, "Input 15");
  EXPECT_FALSE(screen.inputs[1].occupied());
  EXPECT_EQ(screen.inputs[2].name, "Input 17");
  EXPECT_TRUE(screen.inputs[2].occupied());
  EXPECT_TRUE(screen.inputs[2].maybe.empty());
  EXPECT_FALSE(screen.inputs[3].occupied());
  EXPECT_EQ(screen.inputs[4].how, "unknown");
  EXPECT_FALSE(screen.inputs[4].occupied());
  // The first input naming the computer, without regard to case.
  ASSERT_TRUE(screen.input("LAPTOP-1"));
  EXPECT_EQ(screen.input("LAPTOP-1")->code, 16);
  EXPECT_FALSE(screen.input("desk-9"));
}

TEST(DeskModel, ComputersOnAMonitor) {
  DeskScreen screen = desk_screen(R"(, "showing": "Desk-B", "computers": [
      {"node_id": "a", "machine_name": ""}, {"machine_name": "no id"},
      {"node_id": "b", "positioned": false, "reason": "At its sign-in screen."}])");
  ASSERT_EQ(screen.computers.size(), 2u);
  EXPECT_EQ(screen.computers[0].machine_name, "a");
  EXPECT_TRUE(screen.computers[0].positioned);
  EXPECT_TRUE(screen.computers[0].can_cross);
  EXPECT_FALSE(screen.computers[1].positioned);
  EXPECT_TRUE(screen.isShowing("desk-b"));
  EXPECT_FALSE(screen.isShowing("desk-c"));
  EXPECT_FALSE(desk_screen("").isShowing(""));
}

}  // namespace
}  // namespace veldrune::app
