#include "app/model/desk.hpp"

#include <QString>
#include <cmath>

namespace veldrune::app {

bool same_node_id(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

MMSize DeskScreen::size() const {
  return {width_mm > 0 ? width_mm : 520, height_mm > 0 ? height_mm : 300};
}

std::string DeskScreen::title() const { return name.empty() ? "Screen" : name; }

std::string DeskScreen::inches() const {
  std::int64_t diagonal = diagonal_in;
  if (diagonal < 1) {
    if (!(width_mm > 0) || !(height_mm > 0)) return {};
    double rounded = std::round(std::hypot(width_mm, height_mm) / 25.4);
    if (!(rounded < 9.2e18)) return {};  // absurd sizes say nothing useful
    diagonal = static_cast<std::int64_t>(rounded);
  }
  return std::to_string(diagonal) + "\u2033";
}

std::optional<DeskScreen::Input> DeskScreen::input(const std::string& node_id) const {
  for (const Input& candidate : inputs) {
    if (same_node_id(candidate.node_id, node_id)) return candidate;
  }
  return std::nullopt;
}

bool DeskScreen::isShowing(const std::string& node_id) const {
  return !showing.empty() && same_node_id(showing, node_id);
}

bool read_value(const Json& value, Desk& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.screens = keys->list<DeskScreen>("screens");
  return true;
}

bool read_value(const Json& value, DeskScreen& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.key = keys->get("key", std::string());
  if (out.key.empty()) return false;  // "no key"
  DeskScreen fallback;
  out.name = keys->get("name", std::string());
  out.width_mm = keys->number("width_mm");
  out.height_mm = keys->number("height_mm");
  out.placed = keys->get("placed", false);
  out.x_mm = keys->number("x_mm");
  out.y_mm = keys->number("y_mm");
  out.this_ = keys->get("this", false);
  out.showing = keys->get("showing", std::string());
  out.pointer = keys->get("pointer", false);
  out.computers = keys->list<DeskScreen::Computer>("computers");
  out.inputs = keys->list<DeskScreen::Input>("inputs");
  out.detected_name = keys->get("detected_name", std::string());
  out.size_source = keys->get("size_source", fallback.size_source);
  out.size_doubtful = keys->get("size_doubtful", false);
  out.detected_width_mm = keys->number("detected_width_mm");
  out.detected_height_mm = keys->number("detected_height_mm");
  out.diagonal_in = keys->get("diagonal_in", std::int64_t{0});
  out.portrait = keys->get("portrait", false);
  out.rotation_known = keys->get("rotation_known", true);
  out.rotation = keys->get("rotation", std::int64_t{0});
  return true;
}

bool read_value(const Json& value, DeskScreen::Computer& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.node_id = keys->get("node_id", std::string());
  if (out.node_id.empty()) return false;  // "no node_id"
  out.machine_name = keys->get("machine_name", std::string());
  if (out.machine_name.empty()) out.machine_name = out.node_id;
  out.this_ = keys->get("this", false);
  out.online = keys->get("online", false);
  out.positioned = keys->get("positioned", true);
  out.can_cross = keys->get("can_cross", true);
  out.reason = keys->get("reason", std::string());
  return true;
}

bool read_value(const Json& value, DeskScreen::Input& out) {
  auto keys = Keys::of(value);
  if (!keys) return false;
  out.code = keys->get("code", std::int64_t{0});
  if (out.code <= 0) return false;  // "no code"
  out.name = keys->get("name", std::string());
  if (out.name.empty()) out.name = "Input " + std::to_string(out.code);
  out.empty = keys->get("empty", false);
  out.node_id = keys->get("node_id", std::string());
  out.machine_name = keys->get("machine_name", std::string());
  out.how = keys->get("how", std::string("unknown"));
  out.maybe = keys->get("maybe", std::vector<std::string>());
  return true;
}

}  // namespace veldrune::app
