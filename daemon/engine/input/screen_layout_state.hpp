// The state document's `screen_layout` section: whether this computer can take part, the
// layout's computers with their screens and placements, the crossing segments, the options,
// where the keyboard and mouse are, a pending offer and the last layout event (the desk view
// and the monitor-input notice come from monitor switching).
#pragma once

#include "core/json.hpp"

namespace veldrune {

class Engine;

J screen_layout_state(Engine& engine);

}  // namespace veldrune
