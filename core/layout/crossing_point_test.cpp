#include "core/layout/crossing_point.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

TEST(CrossingPoint, ReadsWhatItWritesAndRefusesPointsWithoutCoordinates) {
  CrossingPoint out{"DP-1", 2, -5, 1000000};
  EXPECT_EQ(json_to_text(crossing_point_json(out)),
            R"({"screen":"DP-1","edge":"right","x":-5,"y":1000000})");
  EXPECT_EQ(read_crossing_point(crossing_point_json(out).to_value()), out);
  EXPECT_EQ(json_to_text(crossing_point_json({"", std::nullopt, 1, 2})),
            R"({"screen":"","x":1,"y":2})");

  struct Case {
    const char* text;
    std::optional<CrossingPoint> expected;
  };
  const Case cases[] = {
      {R"({"x":1,"y":2})", CrossingPoint{"", std::nullopt, 1, 2}},
      {R"({"screen":7,"edge":"sideways","x":1,"y":2})", CrossingPoint{"", std::nullopt, 1, 2}},
      {R"({"edge":"top","x":0,"y":0})", CrossingPoint{"", 1, 0, 0}},
      {R"({"x":1})", std::nullopt},
      {R"({"x":1.5,"y":2})", std::nullopt},
      {R"({"x":"1","y":2})", std::nullopt},
      {R"({"x":1000001,"y":2})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_crossing_point(*parse_json(c.text)), c.expected) << c.text;
  }
}

TEST(CrossingPoint, ReturnPointIsTwoPixelsInside) {
  using P = std::pair<std::int32_t, std::int32_t>;
  EXPECT_EQ(return_point(0, 0, 10), (P{2, 10}));
  EXPECT_EQ(return_point(1, 5, 0), (P{5, 2}));
  EXPECT_EQ(return_point(2, 1919, 10), (P{1917, 10}));
  EXPECT_EQ(return_point(3, 5, 1079), (P{5, 1077}));
  EXPECT_EQ(return_point(0, 2147483647, 0), (P{2147483647, 0}));
}

TEST(CrossingPoint, OuterEdgesOfTheLocalScreens) {
  // Two screens side by side, the right one lower.
  ScreenInfo left, right;
  left.id = "L", left.width = 1000, left.height = 800;
  right.id = "R", right.x = 1000, right.y = 100, right.width = 1000, right.height = 800;
  std::vector<ScreenInfo> screens{left, right};
  struct Case {
    const char* name;
    std::int32_t x, y, dx, dy;
    std::optional<OuterEdge> expected;
  };
  const Case cases[] = {
      {"left wall", 0, 400, -3, 0, OuterEdge{"L", 0}},
      {"left wall, moving right", 0, 400, 3, 0, std::nullopt},
      {"into the other screen", 999, 400, 5, 0, std::nullopt},
      {"right wall above the right screen", 999, 50, 5, 0, OuterEdge{"L", 2}},
      {"right screen's right wall", 1999, 400, 1, 0, OuterEdge{"R", 2}},
      {"top of the left screen", 500, 0, 0, -1, OuterEdge{"L", 1}},
      {"top of the right screen", 1000, 100, 0, -1, OuterEdge{"R", 1}},
      {"bottom of the left screen", 10, 799, 0, 4, OuterEdge{"L", 3}},
      {"bottom-right corner prefers the side", 1999, 899, 1, 1, OuterEdge{"R", 2}},
      {"inside", 500, 400, -1, -1, std::nullopt},
      {"off every screen", 5000, 5000, 1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outer_edge(screens, c.x, c.y, c.dx, c.dy), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veldrune
