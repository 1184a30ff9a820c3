#include "core/layout/layout_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace veldrune {
namespace {

ScreenInfo screen(std::string id, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                  std::uint32_t w_mm = 0, std::uint32_t h_mm = 0) {
  ScreenInfo s;
  s.id = std::move(id);
  s.x = x, s.y = y, s.width = w, s.height = h, s.width_mm = w_mm, s.height_mm = h_mm;
  s.scale_percent = 100;
  return s;
}

Layout placing(std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> places,
               bool avoid_corners = false, std::int32_t corner_px = 40) {
  Layout layout;
  layout.version = 1;
  for (auto& [id, x, y] : places) layout.placements[id] = {x, y, "key-" + id};
  layout.options.avoid_corners = avoid_corners;
  layout.options.corner_px = corner_px;
  return layout;
}

void expect_rect(const MmRect& r, double x, double y, double w, double h) {
  EXPECT_NEAR(r.x, x, 1e-9);
  EXPECT_NEAR(r.y, y, 1e-9);
  EXPECT_NEAR(r.w, w, 1e-9);
  EXPECT_NEAR(r.h, h, 1e-9);
}

TEST(LayoutGeometry, ArrangesOneComputersScreensInMillimetres) {
  // Two screens side by side in pixels, each with its own physical size, a third that touches
  // nothing (placed by pixel distance from the anchor), and a zero-size one that is skipped.
  ComputerScreens pc{"pc",
                     {screen("1", 0, 0, 1920, 1080, 600, 340), screen("2", 1920, 200, 1920, 1080, 520, 290),
                      screen("3", 5000, 0, 100, 100, 50, 50), screen("4", 0, 0, 0, 0)}};
  ScreenGeometry g = layout_geometry(placing({{"pc", 10, 20}}), {pc});
  ASSERT_EQ(g.screens.size(), 3u);
  expect_rect(g.screens[0].local, 0, 0, 600, 340);
  // y from the left screen's millimetres per pixel: 200 px * 340/1080.
  expect_rect(g.screens[1].local, 600, 200 * 340.0 / 1080, 520, 290);
  expect_rect(g.screens[2].local, 5000 * 600.0 / 1920, 0, 50, 50);
  expect_rect(g.screens[1].layout, 610, 20 + 200 * 340.0 / 1080, 520, 290);
  EXPECT_TRUE(g.screens[0].placed);
  EXPECT_TRUE(g.segments.empty()) << "screens of one computer never make segments";
}

TEST(LayoutGeometry, ScreensLeftOfAndAboveTheOriginStillStartAtZero) {
  ComputerScreens pc{"pc", {screen("left", -1920, 0, 1920, 1080, 480, 270),
                            screen("main", 0, 0, 1920, 1080, 480, 270),
                            screen("top", 0, -1080, 1920, 1080, 480, 270)}};
  ScreenGeometry g = layout_geometry(Layout{}, {pc});
  ASSERT_EQ(g.screens.size(), 3u);
  expect_rect(g.screens[0].local, 0, 270, 480, 270);
  expect_rect(g.screens[1].local, 480, 270, 480, 270);
  expect_rect(g.screens[2].local, 480, 0, 480, 270);
  EXPECT_FALSE(g.screens[0].placed);
  expect_rect(g.screens[0].layout, 0, 270, 480, 270);
}

// A: 1000 x 1000 px at 0.25 mm per pixel (250 x 250 mm); B the same, placed to A's right.
struct JoinCase {
  const char* name;
  double gap_mm;      // between A's right edge and B's left edge
  double overlap_mm;  // of their y ranges
  bool avoid_corners;
  std::int32_t corner_px;
  std::optional<std::pair<double, double>> range;  // A->B right edge range, none: no segment
};

TEST(LayoutGeometry, JoinsComputersWithinTheGapAndOverlapLimits) {
  const JoinCase cases[] = {
      {"4 mm apart, 25 mm shared", 4, 25, false, 40, std::pair{225.0, 250.0}},
      {"5 mm apart", 5, 25, false, 40, std::pair{225.0, 250.0}},
      {"6 mm apart", 6, 25, false, 40, std::nullopt},
      {"19 mm shared", 0, 19, false, 40, std::nullopt},
      {"20 mm shared", 0, 20, false, 40, std::pair{230.0, 250.0}},
      {"corners trimmed 10 mm each end", 0, 25, true, 40, std::pair{235.0, 240.0}},
      {"corners eat a 20 mm edge", 0, 20, true, 40, std::nullopt},
      {"negative corner size trims nothing", 0, 25, true, -5, std::pair{225.0, 250.0}},
  };
  ComputerScreens a{"a", {screen("A1", 0, 0, 1000, 1000, 250, 250)}};
  ComputerScreens b{"B", {screen("B1", 0, 0, 1000, 1000, 250, 250)}};
  for (const JoinCase& c : cases) {
    Layout layout = placing({{"a", 0, 0}, {"B", static_cast<std::int64_t>(250 + c.gap_mm),
                                          static_cast<std::int64_t>(250 - c.overlap_mm)}},
                            c.avoid_corners, c.corner_px);
    ScreenGeometry g = layout_geometry(layout, {a, b});
    if (!c.range) {
      EXPECT_TRUE(g.segments.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(g.segments.size(), 2u) << c.name;
    const CrossingSegment& ab = g.segments[0];
    const CrossingSegment& ba = g.segments[1];
    EXPECT_EQ(ab.from_node, "a");
    EXPECT_EQ(ab.to_screen, "B1");
    EXPECT_EQ(ab.edge, kEdgeRight);
    EXPECT_DOUBLE_EQ(ab.position, 250);
    EXPECT_DOUBLE_EQ(ab.start, c.range->first) << c.name;
    EXPECT_DOUBLE_EQ(ab.end, c.range->second) << c.name;
    EXPECT_EQ(ba.from_node, "B");
    EXPECT_EQ(ba.edge, kEdgeLeft);
    EXPECT_DOUBLE_EQ(ba.position, 250 + c.gap_mm);
  }
}

TEST(LayoutGeometry, OnlyPlacedComputersOfDifferentNodesJoin) {
  ComputerScreens a{"pc", {screen("1", 0, 0, 1000, 1000, 250, 250)}};
  ComputerScreens same{"PC", {screen("2", 0, 0, 1000, 1000, 250, 250)}};
  ComputerScreens loose{"loose", {screen("3", 0, 0, 1000, 1000, 250, 250)}};
  ScreenGeometry g = layout_geometry(placing({{"pc", 0, 0}}), {a, same, loose});
  EXPECT_EQ(g.screens.size(), 3u) << "unplaced computers still show";
  EXPECT_TRUE(g.segments.empty());
  // Below each other: bottom and top segments.
  ScreenGeometry below = layout_geometry(placing({{"pc", 0, 0}, {"loose", 100, 252}}), {a, loose});
  ASSERT_EQ(below.segments.size(), 2u);
  EXPECT_EQ(below.segments[0].edge, kEdgeBottom);
  EXPECT_DOUBLE_EQ(below.segments[0].start, 100);
  EXPECT_DOUBLE_EQ(below.segments[0].end, 250);
  EXPECT_EQ(below.segments[1].edge, kEdgeTop);
  EXPECT_DOUBLE_EQ(below.segments[1].position, 252);
}

// A (1920 x 1080, 480 x 270 mm: 0.25 mm/px) and B (2560 x 1440 at 640 x 360 mm, also
// 0.25 mm/px) placed to A's right, 45 mm lower.
ScreenGeometry two_computers(bool avoid_corners = false) {
  ComputerScreens a{"a", {screen("A1", 0, 0, 1920, 1080, 480, 270)}};
  ComputerScreens b{"b", {screen("B1", 100, 50, 2560, 1440, 640, 360)}};
  return layout_geometry(placing({{"a", 0, 0}, {"b", 480, 45}}, avoid_corners), {a, b});
}

struct TargetCase {
  const char* name;
  std::string from;
  std::string screen;
  std::uint8_t edge;
  std::int32_t x, y;
  std::optional<CrossTarget> expected;
};

TEST(LayoutGeometry, CrossTargetMapsTrueToSize) {
  ScreenGeometry g = two_computers();
  const TargetCase cases[] = {
      // A's y 500 px = 125 mm = 80 mm into B = 320 px below B's top (50).
      {"right edge, mid", "a", "A1", kEdgeRight, 1919, 500, CrossTarget{"b", "B1", 102, 370}},
      {"screen found by point", "A", "", kEdgeRight, 1919, 500, CrossTarget{"b", "B1", 102, 370}},
      {"point past the edge is clamped", "a", "A1", kEdgeRight, 1925, 500,
       CrossTarget{"b", "B1", 102, 370}},
      {"above the shared piece", "a", "A1", kEdgeRight, 1919, 100, std::nullopt},
      {"last pixel of A", "a", "A1", kEdgeRight, 1919, 1079, CrossTarget{"b", "B1", 102, 949}},
      {"wrong edge", "a", "A1", kEdgeLeft, 0, 500, std::nullopt},
      // Back from B's left edge: x inset 2 from A's right, y mapped back.
      {"left edge back", "b", "B1", kEdgeLeft, 100, 370, CrossTarget{"a", "A1", 1917, 500}},
      {"unknown computer", "c", "", kEdgeLeft, 0, 0, std::nullopt},
      // Nearest screen when the point is on none.
      {"nearest screen", "b", "", kEdgeLeft, 50, 400, CrossTarget{"a", "A1", 1917, 530}},
  };
  for (const TargetCase& c : cases) {
    EXPECT_EQ(cross_target(g, c.from, c.screen, c.edge, c.x, c.y), c.expected) << c.name;
  }
}

TEST(LayoutGeometry, TinyTargetsAndCornerPixels) {
  ComputerScreens a{"a", {screen("A1", 0, 0, 1000, 1000, 250, 250)}};
  ComputerScreens thin{"t", {screen("T1", 0, 0, 1, 1000, 1, 250)}};
  Layout layout = placing({{"a", 0, 0}, {"t", 250, 0}});
  ScreenGeometry g = layout_geometry(layout, {a, thin});
  // A one-pixel-wide target gets no inset.
  EXPECT_EQ(cross_target(g, "a", "A1", kEdgeRight, 999, 0), (CrossTarget{"t", "T1", 0, 0}));
  // The very corner pixel maps to the clamped end of the target's range.
  EXPECT_EQ(cross_target(g, "a", "A1", kEdgeRight, 999, 999), (CrossTarget{"t", "T1", 0, 999}));
  GeoScreen s = g.screens[1];
  EXPECT_EQ(mm_to_screen_px(s, std::nan(""), 1e300), (std::pair<std::int32_t, std::int32_t>{0, 999}));
}

TEST(LayoutGeometry, CaptureEdgesArePixelRangesInsideTheSegments) {
  ScreenGeometry g = two_computers();
  // A's y 45..270 mm is shared: pixels 180..1079 (the last pixel at 269.75 mm).
  EXPECT_EQ(capture_edges(g, "a"), (std::vector<CaptureEdge>{{"A1", 1920, 180, 1079, kEdgeRight}}));
  // B's y 50..50+900 px; its left edge line is its x 100.
  EXPECT_EQ(capture_edges(g, "B"), (std::vector<CaptureEdge>{{"B1", 100, 50, 950, kEdgeLeft}}));
  // With corners avoided (40 px = 10 mm each end) the range shrinks by 40 px at both ends.
  EXPECT_EQ(capture_edges(two_computers(true), "a"),
            (std::vector<CaptureEdge>{{"A1", 1920, 220, 1040, kEdgeRight}}));
  EXPECT_TRUE(capture_edges(g, "nobody").empty());
}

TEST(LayoutGeometry, SharedMonitorTargetsGoToTheComputerShownThere) {
  ComputerScreens a{"a", {screen("A1", 0, 0, 1000, 1000, 250, 250)}};
  ComputerScreens b{"b", {screen("B1", 0, 0, 2000, 1000, 250, 250)}};
  ComputerScreens c{"c", {screen("C1", 500, 0, 1000, 500, 250, 250)}};
  b.screens[0].shared_key = "edid:shared";
  c.screens[0].shared_key = "edid:shared";
  ScreenGeometry g = layout_geometry(placing({{"a", 0, 0}, {"b", 250, 0}, {"c", 250, 0}}), {a, b, c});
  const CrossTarget to_b{"b", "B1", 1000, 250};
  auto shown = [](const char* node) {
    return [node](const GeoScreen& s) { return s.node_id == node; };
  };
  auto redirected = redirect_to_shown(g.screens, to_b, shown("c"));
  EXPECT_EQ(redirected.kind, SharedMonitorAnswer::kRedirected);
  EXPECT_EQ(redirected.target, (CrossTarget{"c", "C1", 1000, 125})) << "same relative position";
  EXPECT_EQ(redirect_to_shown(g.screens, to_b, shown("b")).kind, SharedMonitorAnswer::kUnchanged);
  auto nobody = redirect_to_shown(g.screens, to_b, shown("x"));
  EXPECT_EQ(nobody.kind, SharedMonitorAnswer::kNoneShown);
  EXPECT_EQ(nobody.shared_key, "edid:shared");
  EXPECT_EQ(redirect_to_shown(g.screens, {"a", "A1", 0, 0}, shown("x")).kind,
            SharedMonitorAnswer::kUnchanged);
  EXPECT_EQ(redirect_to_shown(g.screens, {"z", "Z1", 0, 0}, shown("x")).kind,
            SharedMonitorAnswer::kNoScreen);
}

TEST(LayoutGeometry, EdgeNames) {
  EXPECT_STREQ(edge_name(0), "left");
  EXPECT_STREQ(edge_name(2), "right");
  EXPECT_STREQ(edge_name(9), "bottom");
  EXPECT_EQ(edge_code("top"), 1);
  EXPECT_EQ(edge_code("Top"), std::nullopt);
}

}  // namespace
}  // namespace veldrune
