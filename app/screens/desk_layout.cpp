#include "app/screens/desk_layout.hpp"

#include <cmath>

namespace veldrune::app {

std::int64_t whole_mm(double mm) { return static_cast<std::int64_t>(std::round(mm)); }

Json DeskLayout::setFields(const Positions& positions, const std::optional<Json>& options) {
  Json screens = Json::object();
  for (const auto& [key, point] : positions) {
    screens[key] = {{"x", whole_mm(point.x)}, {"y", whole_mm(point.y)}};
  }
  Json body = {{"screens", std::move(screens)}};
  if (options) body["options"] = *options;
  return body;
}

}  // namespace veldrune::app
