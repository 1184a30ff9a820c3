#include "daemon/engine/neighbours.hpp"

#include <algorithm>
#include <shared_mutex>

#include "core/files.hpp"
#include "core/engine_lists.hpp"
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

void announce_now(Engine& engine) {
  engine.discovery->announce_now();
  if (engine.directed) engine.directed->wake();
}

bool desk_mode_on(Engine&) { return false; }
bool is_desk_administrator(Engine&) { return false; }
std::optional<SitePolicy> site_policy(Engine&) { return std::nullopt; }
std::optional<DeskAdministrator> find_desk_administrator(Engine&) { return std::nullopt; }
void fetch_site_policy(const DeskAdministrator&, Engine&) {}

bool is_sending_input(Engine&) { return false; }

std::optional<std::string> install_channel(bool test_platform) {
  if (test_platform) return env_var("VELDRUNE_TEST_CHANNEL");
  return std::nullopt;
}

bool channel_can_self_update(const std::string& channel) {
  return channel == "one_click" || channel == "app_installer";
}

std::string update_mode(Engine& engine) {
  auto channel = install_channel(engine.test_platform);
  if (!channel || !channel_can_self_update(*channel)) return "tell";
  std::shared_lock lock(engine.config->lock);
  return engine.config->value.Updates;
}

std::pair<std::string, std::string> newest_known_version(Engine& engine) {
  std::pair<std::string, std::string> newest{kVersionText, ""};
  std::string found;
  {
    std::lock_guard lock(engine.maintenance.update_check_mutex);
    found = engine.maintenance.update_check.newest_found;
  }
  if (!found.empty() && version_is_newer(found, newest.first)) newest = {found, kDownloadSiteSource};
  return newest;
}

void check_for_update(Engine&) {}
void auto_install_update(Engine&, const std::string&) {}

void apply_install_page(Engine&) {}

std::string install_update(Engine&) { return "Veldrune is up to date."; }


}  // namespace veldrune

namespace veldrune {

void notify_user(Engine& engine, const std::string& text) {
  engine.log("[Notice] " + text);
  show_notification("Veldrune", text);
}

}  // namespace veldrune
