// The plane's rules: rectangles that touch or miss, overlap within the tolerance, snapping with
// its band and tie-breaks, resolving to a free whole-millimetre place, the free place right of
// everything, the viewport, and the edges where the pointer crosses.
#include "app/screens/layout_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace veldrune::app {
namespace {

using Rects = std::vector<Rect>;

TEST(LayoutGeometry, RectanglesTellTouchingFromMissing) {
  Rect a{0, 0, 10, 10};
  EXPECT_EQ(a.intersected({10, 0, 5, 5}), (Rect{10, 0, 0, 5})) << "touching: zero wide, not null";
  EXPECT_TRUE(a.intersected({10.5, 0, 5, 5}).null);
  EXPECT_TRUE(a.intersected(Rect::none()).null);
  EXPECT_EQ(Rect::none().united(a), a);
  EXPECT_EQ(a.united({20, -5, 5, 5}), (Rect{0, -5, 25, 15}));
  EXPECT_TRUE(union_of({}).null);
  EXPECT_TRUE(Rect{}.empty());
}

TEST(LayoutGeometry, RoundsHalvesAwayFromZero) {
  for (auto [in, out] :
       {std::pair{2.5, 3.0}, {-2.5, -3.0}, {120.5, 121.0}, {-0.5, -1.0}, {0.49, 0.0}}) {
    EXPECT_EQ(round_mm(in), out) << in;
  }
}

struct OverlapCase {
  const char* name;
  Rects rects;
  LayoutPoint at;
  Rects others;
  bool overlaps;
};

TEST(LayoutGeometry, OverlapCountsOnlyMoreThanTheTolerance) {
  const Rect other{100, 0, 100, 100};
  const std::vector<OverlapCase> cases = {
      {"no others", {{0, 0, 100, 100}}, {50, 0}, {}, false},
      {"no group rectangles", {}, {100, 0}, {other}, false},
      {"sharing an edge", {{0, 0, 100, 100}}, {0, 0}, {other}, false},
      {"1.0 mm wide, all the way down", {{0, 0, 100, 100}}, {1, 0}, {other}, false},
      {"1.5 by 1.5", {{0, 0, 100, 100}}, {1.5, 98.5}, {other}, true},
      {"1.5 wide but 1.0 tall", {{0, 0, 100, 100}}, {1.5, 99}, {other}, false},
      {"moved by the point", {{-50, 0, 10, 10}}, {200, 0}, {other}, true},
      {"second rectangle overlaps", {{0, 0, 10, 10}, {100, 0, 10, 10}}, {0, 0}, {other}, true},
  };
  for (const OverlapCase& c : cases) {
    EXPECT_EQ(LayoutGeometry::overlaps(c.rects, c.at, c.others), c.overlaps) << c.name;
  }
}

struct SnapCase {
  const char* name;
  Rects rects;
  LayoutPoint at;
  Rects others;
  LayoutPoint snapped;
};

TEST(LayoutGeometry, SnapsEachAxisToTheNearestEdgeWithinTen) {
  const Rect other{0, 0, 100, 100};
  const std::vector<SnapCase> cases = {
      {"no others: unchanged", {{0, 0, 50, 50}}, {3.3, 4.4}, {}, {3.3, 4.4}},
      {"no rectangles: unchanged", {}, {3.3, 4.4}, {other}, {3.3, 4.4}},
      // Left edge 10.0 mm right of the other's right edge: snaps onto it.
      {"exactly 10 mm snaps", {{0, 0, 50, 50}}, {110, 30}, {other}, {100, 30}},
      {"10.01 mm does not", {{0, 0, 50, 50}}, {110.01, 30}, {other}, {110.01, 30}},
      // Top exactly 10 below the bottom: outside the band, so no horizontal shift; the
      // vertical shift pulls it up onto the bottom edge.
      {"band edge", {{0, 0, 50, 50}}, {103, 110}, {other}, {103, 100}},
      // Right edge 4 mm short of the left edge of one other, left edge 4 mm past the right edge
      // of another: the shift found first (+4 against the first other) wins.
      {"equal shifts: first found",
       {{0, 0, 50, 50}},
       {-54, 200},
       {{0, 190, 100, 100}, {-208, 190, 150, 100}},
       {-50, 190}},
      {"axes snap to different neighbours",
       {{0, 0, 50, 50}},
       {103, 195},
       {{0, 0, 100, 300}, {150, 250, 100, 100}},
       {100, 200}},
      {"aligns left edges", {{0, 0, 50, 50}}, {3, 105}, {other}, {0, 100}},
  };
  for (const SnapCase& c : cases) {
    LayoutPoint p = LayoutGeometry::snapped(c.rects, c.at, c.others);
    EXPECT_DOUBLE_EQ(p.x, c.snapped.x) << c.name;
    EXPECT_DOUBLE_EQ(p.y, c.snapped.y) << c.name;
  }
}

struct ResolveCase {
  const char* name;
  Rects rects;
  LayoutPoint desired;
  Rects others;
  std::optional<LayoutPoint> resolved;
};

TEST(LayoutGeometry, ResolvesToTheNearestFreeWholeMillimetrePlace) {
  const Rect other{0, 0, 100, 100};
  const std::vector<ResolveCase> cases = {
      {"no others: rounded", {{0, 0, 50, 50}}, {120.5, -0.5}, {}, LayoutPoint{121, -1}},
      {"free after snapping", {{0, 0, 50, 50}}, {104.4, 95}, {other}, LayoutPoint{100, 100}},
      // Dropped mostly over the other's right half: the nearest flush place is to its right.
      {"overlap: nearest side", {{0, 0, 50, 50}}, {70, 20.4}, {other}, LayoutPoint{100, 20}},
      {"a small overlap snaps clear", {{0, 0, 50, 50}}, {30, -40}, {other}, LayoutPoint{30, -50}},
      // Two others side by side: flush right of the first lands in the second, and plainly
      // below the first still cuts into the second; the snapped form of that place is free.
      {"flush place taken by a neighbour",
       {{0, 0, 50, 50}},
       {60, 30},
       {other, {100, -20, 200, 140}},
       LayoutPoint{50, 100}},
  };
  for (const ResolveCase& c : cases) {
    auto p = LayoutGeometry::resolve(c.rects, c.desired, c.others);
    ASSERT_EQ(p.has_value(), c.resolved.has_value()) << c.name;
    if (p) {
      EXPECT_EQ(*p, *c.resolved) << c.name;
    }
  }
}

TEST(LayoutGeometry, NextFreeGoesRightOfEverythingPlaced) {
  EXPECT_EQ(LayoutGeometry::nextFree({{0, 0, 50, 50}}, {}), (LayoutPoint{0, 0}));
  // The group's own left edge (10) lands on the union's right edge (300), level with its top.
  EXPECT_EQ(LayoutGeometry::nextFree({{10, 0, 50, 50}, {60, 5, 50, 50}},
                                     {{0, -20, 100, 100}, {100, 0, 200, 80}}),
            (LayoutPoint{290, -20}));
}

TEST(LayoutGeometry, ViewportFitsPadsAndMaps) {
  Rect padded = Viewport::padded(Rect::none());
  EXPECT_EQ(padded, (Rect{-70, -70, 1540, 640})) << "the default area grown by 70 mm";
  EXPECT_EQ(Viewport::padded({0, 0, 100, 50}), (Rect{-30, -30, 160, 110})) << "at least 30 mm";
  Viewport v = Viewport::fitting({0, 0, 1000, 400}, QSizeF(550, 300));
  EXPECT_DOUBLE_EQ(v.scale, 0.5);
  EXPECT_DOUBLE_EQ(v.origin.x, -50);
  EXPECT_DOUBLE_EQ(v.origin.y, 200 - 300);
  EXPECT_EQ(v.point({500, 200}), QPointF(275, 150)) << "the centre at the canvas centre";
  LayoutPoint back = v.mm(QPointF(10, 20));
  EXPECT_DOUBLE_EQ(back.x, -30);
  EXPECT_DOUBLE_EQ(back.y, -60);
  EXPECT_DOUBLE_EQ(Viewport::fitting({0, 0, 1e9, 1}, QSizeF(100, 100)).scale, 0.01) << "floor";
}

TEST(LayoutGeometry, SharedEdgesWhereGroupsTouch) {
  using Tagged = std::vector<std::pair<std::string, Rect>>;
  // Facing edges 0.5 mm apart, overlapping vertically by 2 mm: one vertical segment at the
  // first rectangle's right edge.
  auto one = shared_edges(Tagged{{"a", {0, 0, 100, 100}}, {"b", {100.5, 98, 50, 50}}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (Segment{{100, 98}, {100, 100}}));
  EXPECT_TRUE(shared_edges(Tagged{{"a", {0, 0, 100, 100}}, {"b", {100.5, 99, 50, 50}}}).empty())
      << "an overlap of exactly 1 mm";
  EXPECT_TRUE(shared_edges(Tagged{{"a", {0, 0, 100, 100}}, {"a", {100, 0, 50, 50}}}).empty())
      << "one group";
  // Below, then left of the first: a horizontal and a vertical segment, in pair order.
  auto two = shared_edges(
      Tagged{{"a", {0, 0, 100, 100}}, {"b", {20, 100, 50, 50}}, {"c", {-40, 10, 40, 20}}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (Segment{{20, 100}, {70, 100}}));
  EXPECT_EQ(two[1], (Segment{{0, 10}, {0, 30}}));
  EXPECT_TRUE(shared_edges(Tagged{{"a", {0, 0, NAN, 100}}, {"b", {100, 0, 50, 50}}}).empty());
}

}  // namespace
}  // namespace veldrune::app
