// The desk view of the state document's screen-layout section: one entry per physical monitor,
// merged by screen key, with the computers shown on it, which of them it shows now and the
// monitor's inputs with the computer known (or guessed) on each. The view is built from a copy
// of everything it reads, so the rules below take no lock and can be checked on their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "core/json.hpp"
#include "core/layout/layout_geometry.hpp"
#include "core/monitors/ports.hpp"
#include "core/time.hpp"
#include "daemon/engine/input/layout_state.hpp"

namespace veldrune {

class Engine;

struct DeskViewFacts {
  std::string own_node_id;
  std::string own_machine_name;
  std::string own_reason;                  // why this computer cannot take part; empty when it can
  std::string own_group_key;               // this computer's monitor group key
  ScreenSizes settings;                    // the layout's per-screen name, size and rotation
  std::vector<ComputerScreens> computers;  // with the layout's size overrides, this one first
  std::vector<ComputerScreens> reported;   // the same before the overrides
  std::vector<GeoScreen> geometry;
  std::vector<PeerInfo> peers;             // every discovered computer, lookup order
  std::vector<std::string> hidden;         // discovered node ids the desk filter keeps out
  std::vector<PeerInfo> group;             // the computers on this computer's monitor
  std::vector<std::uint8_t> own_inputs;    // the monitor's inputs as this computer knows them
  PortTable ports;                         // this computer first, then the group
  std::vector<std::uint8_t> empty_inputs;  // inputs marked as having nothing connected
  bool focus_is_local = false;
  PointerLocation pointer;
  Ticks now = 0;
};

// {"screens": [...]}.
J desk_view_json(const DeskViewFacts& facts);
J desk_view_json(Engine& engine);

}  // namespace veldrune
