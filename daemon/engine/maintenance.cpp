#include "daemon/engine/maintenance.hpp"

#include "core/engine_lists.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/engine/account/account.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/signin.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/offices/desks.hpp"
#include "daemon/engine/offices/policy.hpp"
#include "daemon/engine/offices/release_site.hpp"
#include "daemon/engine/offices/updates.hpp"
#include "daemon/engine/state.hpp"

namespace veldrune {
namespace {

constexpr std::chrono::seconds kUpdateCheckEvery{43'200};

void keep_desk_mode(Engine& engine) {
  bool on = desk_mode_on(engine);
  if (engine.maintenance.desk_mode.exchange(on) != on) schedule_state_write(engine);
  if (engine.peer_trust->desks_in_force.exchange(on) != on) {
    engine.log(on ? "[Desks] Desks are in force: each person keeps to their own desk."
                  : "[Desks] No desks: every computer works together.");
    schedule_state_write(engine);
  }
}

void schedule_update_check(Engine& engine) {
  auto& state = engine.maintenance;
  {
    std::lock_guard lock(state.update_check_mutex);
    auto last = state.update_check.last_check;
    if (last && std::chrono::steady_clock::now() - *last < kUpdateCheckEvery) return;
  }
  if (engine.test_platform || state.update_checking.exchange(true)) return;
  spawn_one_shot(engine.shared_from_this(), [](Engine& e) { check_update_manifest(e); });
}

void updates(Engine& engine) {
  std::string mode = update_mode(engine);
  if (mode == "off") return;
  schedule_update_check(engine);
  auto& state = engine.maintenance;
  if (engine.test_platform) {
    if (auto latest = env_var("VELDRUNE_TEST_LATEST")) {
      std::lock_guard lock(state.update_check_mutex);
      state.update_check.newest_found = *latest;
      state.update_check.last_check = std::chrono::steady_clock::now();
    }
  }
  const NewestVersion found = newest_known_version(engine);
  const std::string& newest = found.version;
  if (!version_is_newer(newest, kVersionText)) return;
  if (mode == "auto" && found.from_site && !is_sending_input(engine)) {
    bool start = false;
    {
      std::lock_guard lock(state.auto_install_mutex);
      if (state.auto_install_version != newest) {
        state.auto_install_version = newest;
        start = true;
      }
    }
    if (start) {
      engine.log(fmt::format(
          "[Update] Installing {} automatically (Settings \u203A General \u203A Updates).",
          newest));
      spawn_one_shot(engine.shared_from_this(), [](Engine& e) { auto_install_update(e); });
      return;
    }
  }
  // A site or machine that turns update notices off gets none, not even a late one.
  if (!policy_allows(engine, "ShowUpdateNotices")) return;
  {
    std::lock_guard lock(state.notified_mutex);
    if (state.notified_version == newest) return;
    state.notified_version = newest;
  }
  const std::string site_host = release_site(engine.test_platform).display_name;
  notify_user(engine, update_notice_text(newest, found.from_site ? "" : found.source,
                                         install_channel(engine.test_platform), site_host));
  schedule_state_write(engine);
}

}  // namespace

std::string channel_advice(std::string_view channel, std::string_view site_host) {
  if (channel == "store") return "The Microsoft Store brings it.";
  if (channel == "system") return "Your system's software updates bring it.";
  if (channel == "package_no_repo") {
    return fmt::format(
        "Download it from {}: it adds our repository, so later updates come with your system's.",
        site_host);
  }
  if (channel == "flatpak") return "Run: flatpak update.";
  if (channel == "snap") return "The Snap Store brings it.";
  if (channel == "one_click" || channel == "app_installer") {
    return "Update it in Veldrune: Settings \u203A General.";
  }
  return {};
}

std::string update_notice_text(const std::string& newest, const std::string& source,
                               std::string_view channel, std::string_view site_host) {
  std::string has = source.empty() ? "" : fmt::format(" ({} has it)", source);
  return trim_text(fmt::format("Veldrune {} is available{}. {}", newest, has,
                               channel_advice(channel, site_host)));
}

// The account's own gates decide whether a call does anything (a day since the token was
// issued, an hour after a failed attempt); this only keeps one refresh running at a time.
void start_account_refresh(Engine& engine) {
  if (!account_signed_in(*engine.account)) return;
  if (engine.maintenance.account_refreshing.exchange(true)) return;
  spawn_one_shot(engine.shared_from_this(), [](Engine& e) {
    refresh_account(*e.account, false);
    e.maintenance.account_refreshing.store(false);
  });
}

void maintenance_round(Engine& engine) {
  keep_desk_mode(engine);
  start_site_policy_fetch(engine);
  write_signin_heartbeat(engine);
  start_account_refresh(engine);
  updates(engine);
}

}  // namespace veldrune
