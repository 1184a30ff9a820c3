// How the monitors of this desk are placed together in the plane, and the body of the command
// that saves their positions.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/model/json_read.hpp"
#include "app/model/screen_layout.hpp"

namespace veldrune::app {

// A length in millimetres rounded to a whole one, halves away from zero (2.5 gives 3, -2.5
// gives -3).
std::int64_t whole_mm(double mm);

struct DeskLayout {
  using Positions = std::map<std::string, LayoutPoint>;

  // The arguments of `layout_set`: {"screens": {key: {"x", "y"}}} in whole millimetres, with
  // "options" holding the options unchanged when they are given.
  static Json setFields(const Positions& positions, const std::optional<Json>& options);
};

}  // namespace veldrune::app
