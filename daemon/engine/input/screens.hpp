// This computer's screens and the other computers' as the layout sees them: the local screens
// and whether this computer can take part at all (refreshed here and announced), every
// computer's screens with the user's size overrides, the geometry over them, the check for
// a target on a monitor that shows another computer now, and what this engine does with each
// heartbeat of another computer for the layout (names and sizes, re-sending the layout,
// scheduling the same-monitor check).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "core/layout/layout_geometry.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

class Engine;

// The layout support level this engine announces.
inline constexpr std::uint32_t kLayoutSupport = 1;
inline constexpr std::size_t kMaxLocalScreens = 16;

// This computer first (its local screens), then every discovered computer that announces
// layout support and is not listed yet, with the screens of its heartbeat.
std::vector<ComputerScreens> all_computer_screens(Engine& engine);
// The same, each screen taking the width and height the layout sets for its key.
std::vector<ComputerScreens> screens_with_overrides(Engine& engine, const Layout& layout);
ScreenGeometry current_geometry(Engine& engine, const Layout& layout);

// The target unchanged, on the computer its shared monitor shows now, or none (a computer is
// shown there that cannot take the pointer from an edge; that is recorded as a layout event).
std::optional<CrossTarget> blind_target_check(Engine& engine, const std::vector<GeoScreen>& screens,
                                              const CrossTarget& target);

// The platform's screen record as the layout keeps it; `shared` becomes its shared_key when
// the record has a key of its own that differs from it.
ScreenInfo with_shared_key(const MonitorInfo& record, const std::string& shared);
// Mirrored screens once, empty ones once per key, at most 16.
std::vector<ScreenInfo> pick_local_screens(const std::vector<MonitorInfo>& records,
                                           const std::string& shared);

// Why this computer cannot take part in sharing the keyboard and mouse; empty when it can.
struct ShareAbility {
  bool capture = false, injection = false;
  std::optional<std::string> permission_problem;
  CaptureVerdict verdict;
  bool pointer_known = false;
};
std::string unavailable_reason(const ShareAbility& ability, const std::vector<ScreenInfo>& kept);

// The permissions sentence when the desktop keeps the keyboard and mouse from this program.
std::optional<std::string> input_permission_problem(Engine& engine);

// Reads the screens again (at most every 3 s unless forced), works out the unavailable
// reason and announces both when they changed.
void refresh_local_screens(Engine& engine, bool force);

// The layout's part of this computer's heartbeat.
void announce_layout(Engine& engine, PeerInfo& heartbeat);

// Every heartbeat the discovery listener stores; `renewal` as PeerTable::on_heard_again tells.
void on_peer_heartbeat(Engine& engine, const PeerInfo& record, bool renewal);

}  // namespace veldrune
