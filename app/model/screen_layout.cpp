#include "app/model/screen_layout.hpp"

#include <algorithm>
#include <cmath>

namespace veldrune::app {

std::vector<MMRect> ScreenLayout::Computer::rects() const {
  std::vector<MMRect> usable;
  for (const Screen& screen : screens) {
    const MMRect& r = screen.rect();
    if (std::abs(r.w) > 0 && std::abs(r.h) > 0) usable.push_back(r);
  }
  if (usable.empty()) usable.push_back({0, 0, 300, 190});
  return usable;
}

MMSize ScreenLayout::Computer::size() const {
  MMSize extent{-INFINITY, -INFINITY};
  for (const MMRect& r : rects()) {
    // A rectangle read with a negative side spans from x + w to x.
    extent.width = std::max(extent.width, std::max(r.x, r.x + r.w));
    extent.height = std::max(extent.height, std::max(r.y, r.y + r.h));
  }
  return extent;
}

bool read_value(const Json& value, MMRect& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out = {keys->number("x"), keys->number("y"), keys->number("w"), keys->number("h")};
  return true;
}

bool read_value(const Json& value, ScreenLayout::Screen& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.id = keys->get("id", std::string());
  out.key = keys->get("key", std::string());
  out.name = keys->get("name", std::string());
  out.width = keys->get("width", std::int64_t{0});
  out.height = keys->get("height", std::int64_t{0});
  out.scale_percent = keys->get("scale_percent", std::int64_t{0});
  out.width_mm = keys->get("width_mm", 0.0);
  out.height_mm = keys->get("height_mm", 0.0);
  out.size_known = keys->get("size_known", false);
  out.shared_key = keys->get("shared_key", std::string());
  out.group_mm = keys->get("group_mm", MMRect());
  if (std::abs(out.group_mm.w) == 0 || std::abs(out.group_mm.h) == 0) {
    out.group_mm = {0, 0, out.width_mm, out.height_mm};
  }
  return true;
}

bool read_value(const Json& value, ScreenLayout::Computer& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.node_id = keys->get("node_id", std::string());
  if (out.node_id.empty()) return false;  // "no node_id"
  out.machine_name = keys->get("machine_name", out.node_id);
  out.this_ = keys->get("this", false);
  out.online = keys->get("online", false);
  out.can_cross = keys->get("can_cross", false);
  out.reason = keys->get("reason", std::string());
  out.placed = keys->get("placed", false);
  out.x_mm = keys->get("x_mm", 0.0);
  out.y_mm = keys->get("y_mm", 0.0);
  out.screens = keys->list<ScreenLayout::Screen>("screens");
  return true;
}

bool read_value(const Json& value, ScreenLayout::Segment& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.from_node = keys->get("from_node", std::string());
  out.from_screen = keys->get("from_screen", std::string());
  out.to_node = keys->get("to_node", std::string());
  out.to_screen = keys->get("to_screen", std::string());
  out.edge = keys->get("edge", std::string());
  out.x1_mm = keys->get("x1_mm", 0.0);
  out.y1_mm = keys->get("y1_mm", 0.0);
  out.x2_mm = keys->get("x2_mm", 0.0);
  out.y2_mm = keys->get("y2_mm", 0.0);
  return true;
}

bool read_value(const Json& value, ScreenLayout::Options& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  ScreenLayout::Options fallback;
  out.no_cross_while_button = keys->get("no_cross_while_button", fallback.no_cross_while_button);
  out.avoid_corners = keys->get("avoid_corners", fallback.avoid_corners);
  out.corner_px = keys->get("corner_px", fallback.corner_px);
  out.keep_local_shortcut = keys->get("keep_local_shortcut", fallback.keep_local_shortcut);
  out.find_pointer_shortcut = keys->get("find_pointer_shortcut", fallback.find_pointer_shortcut);
  out.flash_on_cross = keys->get("flash_on_cross", fallback.flash_on_cross);
  return true;
}

bool read_value(const Json& value, ScreenLayout::Offer& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.from = keys->get("from", std::string());
  out.machine_name = keys->get("machine_name", std::string());
  out.version = keys->get("version", std::int64_t{0});
  out.computers = keys->get("computers", std::vector<std::string>());
  return true;
}

bool read_value(const Json& value, ScreenLayout& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.available = keys->get("available", false);
  out.unavailable_reason = keys->get("unavailable_reason", std::string());
  out.active = keys->get("active", false);
  out.version = keys->get("version", std::int64_t{0});
  out.author = keys->get("author", std::string());
  out.computers = keys->list<ScreenLayout::Computer>("computers");
  out.segments = keys->list<ScreenLayout::Segment>("segments");
  out.options = keys->get("options", ScreenLayout::Options());
  out.keep_local = keys->get("keep_local", false);
  out.pointer_on = keys->get("pointer_on", std::string());
  out.pointer_on_name = keys->get("pointer_on_name", std::string());
  out.pointer_here_from = keys->get("pointer_here_from", std::string());
  out.pointer_here_from_name = keys->get("pointer_here_from_name", std::string());
  out.offer = keys->maybe<ScreenLayout::Offer>("offer");
  out.last_event = keys->get("last_event", std::string());
  out.desk = keys->get("desk", Desk());
  return true;
}

}  // namespace veldrune::app
