// The engine's slow periodic worker: keeps desk mode current, fetches a newer site policy,
// refreshes the login-window helper's file, and decides when update checks, automatic
// installs and the update notice are due, and starts the daily account refresh. It starts that
// work; it never waits on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace veldrune {

class Engine;

struct UpdateCheckState {
  std::optional<std::chrono::steady_clock::time_point> last_check;
  std::string newest_found;
};

// The members of the Engine that only the maintenance loop and the work it starts use.
struct MaintenanceState {
  std::atomic<bool> desk_mode{false};
  std::atomic<bool> site_policy_fetching{false};
  std::atomic<bool> update_checking{false};
  std::atomic<bool> account_refreshing{false};

  std::mutex update_check_mutex;
  UpdateCheckState update_check;  // guarded by update_check_mutex

  std::mutex auto_install_mutex;
  std::string auto_install_version;  // guarded by auto_install_mutex

  std::mutex notified_mutex;
  std::string notified_version;  // guarded by notified_mutex
};

// One round of the loop (the worker "maintenance" runs it every 5 s after 3 s).
void maintenance_round(Engine& engine);

// "Veldrune {} is available{}. {}" for the newest version, the computer that has it (empty
// when it is the download site) and the install channel's advice, trimmed.
std::string update_notice_text(const std::string& newest, const std::string& source,
                               std::string_view channel, std::string_view site_host);

// The advice for an install channel (empty for none or an unknown one); `site_host` is the
// download site that a package without our repository sends the user to.
std::string channel_advice(std::string_view channel, std::string_view site_host);

}  // namespace veldrune
