#include "core/layout/crossing_point.hpp"

#include <algorithm>
#include <limits>

#include "core/layout/layout_geometry.hpp"

namespace veldrune {
namespace {

std::int32_t step(std::int32_t v, int by) {
  std::int64_t moved = std::int64_t{v} + by;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      moved, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

bool on_any(const std::vector<ScreenInfo>& screens, std::int32_t x, std::int32_t y) {
  for (const ScreenInfo& s : screens) {
    if (rect_contains_px({s.x, s.y, s.width, s.height}, x, y)) return true;
  }
  return false;
}

}  // namespace

J crossing_point_json(const CrossingPoint& point) {
  J out = J::object().f("screen", point.screen);
  if (point.edge) out.f("edge", edge_name(*point.edge));
  return std::move(out).f("x", point.x).f("y", point.y);
}

std::optional<CrossingPoint> read_crossing_point(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto x = json_coord(value, "x");
  auto y = json_coord(value, "y");
  if (!x || !y) return std::nullopt;
  CrossingPoint point;
  point.x = static_cast<std::int32_t>(*x);
  point.y = static_cast<std::int32_t>(*y);
  if (auto it = value.find("screen"); it != value.end() && it->is_string()) {
    point.screen = it->get<std::string>();
  }
  if (auto it = value.find("edge"); it != value.end() && it->is_string()) {
    point.edge = edge_code(it->get_ref<const std::string&>());
  }
  return point;
}

std::pair<std::int32_t, std::int32_t> return_point(std::uint8_t edge, std::int32_t x,
                                                   std::int32_t y) {
  switch (edge) {
    case kEdgeLeft:
      return {step(x, 2), y};
    case kEdgeTop:
      return {x, step(y, 2)};
    case kEdgeRight:
      return {step(x, -2), y};
    default:
      return {x, step(y, -2)};
  }
}

std::optional<OuterEdge> outer_edge(const std::vector<ScreenInfo>& screens, std::int32_t x,
                                    std::int32_t y, std::int32_t dx, std::int32_t dy) {
  const ScreenInfo* under = nullptr;
  for (const ScreenInfo& s : screens) {
    if (rect_contains_px({s.x, s.y, s.width, s.height}, x, y)) {
      under = &s;
      break;
    }
  }
  if (under == nullptr) return std::nullopt;
  const std::int64_t right = std::int64_t{under->x} + under->width - 1;
  const std::int64_t bottom = std::int64_t{under->y} + under->height - 1;
  std::optional<std::uint8_t> edge;
  if (dx < 0 && x == under->x && !on_any(screens, step(x, -1), y)) {
    edge = kEdgeLeft;
  } else if (dx > 0 && x == right && !on_any(screens, step(x, 1), y)) {
    edge = kEdgeRight;
  } else if (dy < 0 && y == under->y && !on_any(screens, x, step(y, -1))) {
    edge = kEdgeTop;
  } else if (dy > 0 && y == bottom && !on_any(screens, x, step(y, 1))) {
    edge = kEdgeBottom;
  }
  if (!edge) return std::nullopt;
  return OuterEdge{under->id, *edge};
}

}  // namespace veldrune
