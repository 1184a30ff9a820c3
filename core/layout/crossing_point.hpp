// The small pure rules of a crossing: the point that cross_in and cross_out requests carry,
// where the pointer comes back to, and when a pointer that another computer drives has
// reached an outer edge of this computer's screens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/net.hpp"

namespace veldrune {

// The `layout` member of cross_in (the receiving side's screen, no edge) and cross_out (the
// sending side's screen and the edge the pointer left through).
struct CrossingPoint {
  std::string screen;
  std::optional<std::uint8_t> edge;
  std::int32_t x = 0, y = 0;
  friend bool operator==(const CrossingPoint&, const CrossingPoint&) = default;
};

// Keys in the order screen, edge (only when set), x, y.
J crossing_point_json(const CrossingPoint& point);
// None when the value is not an object or x or y is missing, not an integer or outside
// -1000000..=1000000; a missing screen reads as empty, a missing or unknown edge as none.
std::optional<CrossingPoint> read_crossing_point(const nlohmann::json& value);

// Where the pointer reappears when control comes back: 2 pixels back into the screen from
// the point where it left through `edge`.
std::pair<std::int32_t, std::int32_t> return_point(std::uint8_t edge, std::int32_t x,
                                                   std::int32_t y);

// A pointer at (x, y) that moved by (dx, dy) has reached an outer edge of the screens: the
// screen under it and the edge; none when it is inside, not moving towards an edge, or
// another screen continues beyond the edge.
struct OuterEdge {
  std::string screen_id;
  std::uint8_t edge = 0;
  friend bool operator==(const OuterEdge&, const OuterEdge&) = default;
};
std::optional<OuterEdge> outer_edge(const std::vector<ScreenInfo>& screens, std::int32_t x,
                                    std::int32_t y, std::int32_t dx, std::int32_t dy);

}  // namespace veldrune
