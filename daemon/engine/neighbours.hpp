// What the engine process needs of input sharing, the sharing services, account and updates,
// in its least form: no screen layout, no update channel. Each function keeps
// the name and signature that the real subsystem will fill in, so replacing one is a local
// change.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/input/input_event.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "daemon/engine/input/input_sharing.hpp"  // refresh_input_stream, is_sending_input
#include "daemon/engine/input/screen_commands.hpp"
#include "daemon/engine/input/shortcuts.hpp"
#include "daemon/engine/monitors/monitor_ports.hpp"  // confirm_trial_switch, handle_port_command
#include "daemon/engine/monitors/monitor_switching.hpp"    // switch_to_peer
#include "daemon/engine/offices/install_page_setting.hpp"  // apply_install_page
#include "daemon/engine/offices/settings_sync.hpp"
#include "daemon/engine/sound_routing.hpp"   // refresh_sound_routing, refresh_clipboard_peers
#include "daemon/engine/state_sections.hpp"  // DeskPeer

namespace veldrune {

class Engine;
struct CommandArgs;

// --- discovery ---
// Sends this computer's heartbeat now instead of at the next tick.
void announce_now(Engine& engine);

}  // namespace veldrune

namespace veldrune {
// --- notices ---
void notify_user(Engine& engine, const std::string& text);
}  // namespace veldrune
