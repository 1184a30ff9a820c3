#include "daemon/engine/neighbours.hpp"

#include <shared_mutex>

#include "daemon/cli.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/os_helpers.hpp"

namespace veldrune {

EffectivePolicy effective_policy(Engine&) { return {}; }

bool apply_policy_to_config(Engine&, Config&, const EffectivePolicy&) { return false; }

bool enforce_policy(Engine& engine, Config& config) {
  return apply_policy_to_config(engine, config, effective_policy(engine));
}

void load_machine_policy(Engine&) {}

bool policy_allows(Engine& engine, const std::string& setting_key) {
  auto policy = effective_policy(engine);
  auto it = policy.find(setting_key);
  return it == policy.end() || !it->second.locked || it->second.value;
}

void apply_shortcuts(Engine&) {}

void apply_hide_pointer(Engine& engine) {
  if (!engine.platform.capture) return;
  bool on;
  {
    std::shared_lock lock(engine.config->lock);
    on = engine.config->value.HideInactivePointer;
  }
  engine.platform.capture->set_hide_pointer(on);
}

void refresh_input_stream(Engine&) {}

void handle_screen_command(Engine& engine, const std::string& word, const CommandArgs&) {
  engine.log("[Screen layout] " + word + ": no screen layout in this build.");
}

void switch_to_peer(Engine& engine, const std::string& node_id) {
  engine.log("SwitchToPeer: " + node_id + " isn't online.");
}

void write_signin_heartbeat(Engine&) {}

void refresh_sound_routing(Engine&) {}

void refresh_clipboard_peers(Engine&) {}

void announce_now(Engine&) {}

void apply_install_page(Engine&) {}

std::string install_update(Engine&) { return "Veldrune is up to date."; }

void settings_changed(Engine&, bool) {}

}  // namespace veldrune

namespace veldrune {

void run_feature_command(Engine& engine, const std::string& word, const CommandArgs&) {
  engine.log("[PeerFeatures] " + word + " is not available in this build.");
}

void notify_user(Engine& engine, const std::string& text) {
  engine.log("[Notice] " + text);
  show_notification("Veldrune", text);
}

}  // namespace veldrune

namespace veldrune {
void schedule_state_write(Engine&) {}
}  // namespace veldrune
