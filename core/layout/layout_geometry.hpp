// The screen layout as a plane: every computer's screens in millimetres, the pieces of edge
// where a screen of one computer touches a screen of another (crossing segments), and the
// question every crossing asks: the pointer left this screen through this edge at this pixel;
// where does it enter? Pure computation over copies; callers hold no lock while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/input/capture_edge.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/net.hpp"

namespace veldrune {

// "left", "top", "right", "bottom"; any code above 2 is "bottom".
const char* edge_name(std::uint8_t edge);
// The code of an edge name; none for any other text.
std::optional<std::uint8_t> edge_code(std::string_view name);

// One computer and the screens it reports.
struct ComputerScreens {
  std::string node_id;
  std::vector<ScreenInfo> screens;
};

struct GeoScreen {
  std::string node_id;
  ScreenInfo screen;
  MmRect local;   // within the computer's own arrangement, which starts at (0, 0)
  MmRect layout;  // moved by the computer's placement; equal to `local` when not placed
  bool placed = false;
  double mm_x = 0, mm_y = 0;  // millimetres per pixel
};

struct CrossingSegment {
  std::string from_node, from_screen, to_node, to_screen;
  double position = 0;  // the edge line: an x for left and right, a y for top and bottom
  double start = 0;     // range along the edge, start < end
  double end = 0;
  std::uint8_t edge = 0;  // of the from screen
};

struct ScreenGeometry {
  std::vector<GeoScreen> screens;  // computers in input order, their screens in order
  std::vector<CrossingSegment> segments;
};

struct CrossTarget {
  std::string node_id;
  std::string screen_id;
  std::int32_t x = 0, y = 0;  // pixels on that computer
  friend bool operator==(const CrossTarget&, const CrossTarget&) = default;
};

// Computers join 5 mm apart at most and share at least 20 mm of edge.
inline constexpr double kJoinGapMm = 5.0;
inline constexpr double kMinSharedEdgeMm = 20.0;

ScreenGeometry layout_geometry(const Layout& layout, const std::vector<ComputerScreens>& computers);

// Where the pointer enters after leaving `node_id`'s screen (by id, or the one under the
// point when empty) through `edge` at pixel (x, y); none when nothing is on that side.
std::optional<CrossTarget> cross_target(const ScreenGeometry& geometry, std::string_view node_id,
                                        std::string_view screen_id, std::uint8_t edge,
                                        std::int32_t x, std::int32_t y);

// The pixel of a layout point on the screen, clamped onto it.
std::pair<std::int32_t, std::int32_t> mm_to_screen_px(const GeoScreen& screen, double mx,
                                                      double my);

// The first screen of the node (case ignored) with exactly that id.
const GeoScreen* find_geo_screen(const std::vector<GeoScreen>& screens, std::string_view node_id,
                                 std::string_view screen_id);

// origin + offset * mm_per_px, and whether it lies within the segment's range.
std::pair<bool, double> segment_point(double origin_mm, double mm_per_px,
                                      const CrossingSegment& segment, std::int64_t offset);

// The pixel ranges where the pointer may leave `node_id`'s screens, one per segment from it
// that has at least one pixel inside.
std::vector<CaptureEdge> capture_edges(const ScreenGeometry& geometry, std::string_view node_id);

// A target on a screen that shows a monitor several computers share (its shared_key) goes to
// whichever of those computers the monitor shows now.
struct SharedMonitorAnswer {
  enum Kind : std::uint8_t {
    kNoScreen,    // the target's screen is not in the geometry
    kUnchanged,   // not shared, or the target is the one shown
    kRedirected,  // another computer is shown there: `target` is on its screen
    kNoneShown,   // no computer of the geometry is known to be shown
  } kind = kNoScreen;
  CrossTarget target;
  std::string shared_key;  // for kNoneShown
};
SharedMonitorAnswer redirect_to_shown(const std::vector<GeoScreen>& screens,
                                      const CrossTarget& target,
                                      const std::function<bool(const GeoScreen&)>& is_shown);

}  // namespace veldrune
