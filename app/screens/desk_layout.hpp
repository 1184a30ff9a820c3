// How the monitors of this desk are placed together in the plane: the rigid groups that move
// as one (monitors sharing a computer), each group's own arrangement, where a group stands,
// and the body of the command that saves the positions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/json_read.hpp"
#include "app/model/screen_layout.hpp"
#include "app/screens/layout_geometry.hpp"

namespace veldrune::app {

// A length in millimetres rounded to a whole one, halves away from zero (2.5 gives 3, -2.5
// gives -3).
std::int64_t whole_mm(double mm);

// A node id lower-cased, for sets of computers compared without regard to case.
std::string node_key(std::string node_id);

// Monitors that move together: their keys in desk order and each one's rectangle relative to
// the group's top-left corner.
struct DeskGroup {
  std::vector<std::string> keys;
  std::map<std::string, Rect> rects;

  // The first key, or empty.
  std::string id() const { return keys.empty() ? std::string() : keys.front(); }
  // The rectangles in key order, skipping keys without one.
  std::vector<Rect> rectList() const;
  // The far corner of the rectangles; zero without any.
  MMSize size() const;
  bool operator==(const DeskGroup&) const = default;
};

struct DeskLayout {
  using Positions = std::map<std::string, LayoutPoint>;

  static std::vector<DeskGroup> groups(const std::vector<DeskScreen>& screens,
                                       const Positions& positions,
                                       const std::vector<ScreenLayout::Computer>& computers);
  // Where the group's top-left corner stands by the first of its keys with a position.
  static std::optional<LayoutPoint> origin(const DeskGroup& group, const Positions& positions);
  // Each monitor's whole-millimetre corner when the group's corner is at `at`.
  static Positions positions(const DeskGroup& group, LayoutPoint at);
  // The arguments of `layout_set`: {"screens": {key: {"x", "y"}}} in whole millimetres, with
  // "options" holding the options unchanged when they are given.
  static Json setFields(const Positions& positions, const std::optional<Json>& options);
};

}  // namespace veldrune::app
