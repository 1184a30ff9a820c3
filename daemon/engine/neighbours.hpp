// What the engine process needs of input sharing, the sharing services, policy, desks,
// account and updates, in its least form: an empty machine policy, no screen layout, no
// sound routing, no install page, no update channel. Each function keeps the name and
// signature that the real subsystem will fill in, so replacing one is a local change.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/config.hpp"

namespace veldrune {

class Engine;
struct CommandArgs;

// --- machine policy ---
struct PolicyEntry {
  bool value = false;
  bool locked = false;
  std::string source;
  std::optional<std::string> group;
};
using EffectivePolicy = std::map<std::string, PolicyEntry>;

EffectivePolicy effective_policy(Engine& engine);
// Forces locked settings to their values; true when the record changed.
bool apply_policy_to_config(Engine& engine, Config& config, const EffectivePolicy& policy);
bool enforce_policy(Engine& engine, Config& config);
void load_machine_policy(Engine& engine);
bool policy_allows(Engine& engine, const std::string& setting_key);

// --- screen layout, shortcuts, input stream ---
void apply_shortcuts(Engine& engine);
void apply_hide_pointer(Engine& engine);
void refresh_input_stream(Engine& engine);
void handle_screen_command(Engine& engine, const std::string& word, const CommandArgs& args);
void switch_to_peer(Engine& engine, const std::string& node_id);
void write_signin_heartbeat(Engine& engine);

// --- sound routing and clipboard peers ---
void refresh_sound_routing(Engine& engine);
void refresh_clipboard_peers(Engine& engine);

// --- discovery ---
// Sends this computer's heartbeat now instead of at the next tick.
void announce_now(Engine& engine);

// --- install page, updates, settings sync ---
void apply_install_page(Engine& engine);
std::string install_update(Engine& engine);
void settings_changed(Engine& engine, bool forced);

}  // namespace veldrune

namespace veldrune {
// --- feature commands (folders, SSH, trust, desks, site, backup, settings sync, account) ---
void run_feature_command(Engine& engine, const std::string& word, const CommandArgs& args);
// --- notices ---
void notify_user(Engine& engine, const std::string& text);
}  // namespace veldrune

namespace veldrune {
// --- state document: the writer arrives with its own module ---
void schedule_state_write(Engine& engine);
}  // namespace veldrune
