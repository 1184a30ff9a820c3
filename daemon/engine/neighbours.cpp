#include "daemon/engine/neighbours.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/discovery.hpp"
#include "core/engine_lists.hpp"
#include "core/files.hpp"
#include "core/focus.hpp"
#include "core/text.hpp"
#include "core/trust.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/os_helpers.hpp"

namespace veldrune {

void announce_now(Engine& engine) {
  engine.discovery->announce_now();
  if (engine.directed) engine.directed->wake();
}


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
  if (!found.empty() && version_is_newer(found, newest.first))
    newest = {found, kDownloadSiteSource};
  return newest;
}

void check_for_update(Engine&) {}
void auto_install_update(Engine&, const std::string&) {}

std::string install_update(Engine&) { return "Veldrune is up to date."; }

}  // namespace veldrune

namespace veldrune {

void notify_user(Engine& engine, const std::string& text) {
  engine.log("[Notice] " + text);
  show_notification("Veldrune", text);
}

}  // namespace veldrune
