// The same-monitor check: whether the monitor this computer shows is the one another computer
// shows, told by changing the brightness on one side and reading it on the other. This build
// keeps the check's state and its session bookkeeping; the brightness test itself comes with
// monitor switching, so a check cannot tell yet and another computer's requests are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/heartbeat.hpp"
#include "core/peer_services.hpp"
#include "daemon/platform/proxies.hpp"

namespace veldrune {

// How a check ended: 0 the monitor followed, 1 it did not, 2 could not tell.
inline constexpr std::uint8_t kCheckFollowed = 0;
inline constexpr std::uint8_t kCheckDidNotFollow = 1;
inline constexpr std::uint8_t kCheckUnknown = 2;

using CheckResultCallback = std::function<void(std::optional<std::uint8_t>)>;

struct MonitorCheck {
  std::shared_ptr<DisplaysProxy> displays;      // the check's DDC/CI traffic
  std::shared_ptr<Displays> platform_displays;  // the platform's own, when it has them
  std::function<void(const std::string&)> log;

  std::mutex state_lock;
  bool in_progress = false;  // guarded by state_lock

  std::mutex pending_lock;
  std::map<std::uint64_t, CheckResultCallback> pending;  // session number -> result callback
};

std::shared_ptr<MonitorCheck> new_monitor_check(std::shared_ptr<DisplaysProxy> displays,
                                                std::shared_ptr<Displays> platform_displays,
                                                std::function<void(const std::string&)> log);

// "ddc_begin", "ddc_set", "ddc_end" (MonitorCheck access), each holding the check weakly.
std::vector<HandlerRegistration> monitor_check_handlers(std::weak_ptr<MonitorCheck> check);

// Completes the check that a session left pending: the callback gets the result, none when
// the session ended without one. Nothing when no check of that session waits.
void finish_monitor_check(MonitorCheck& check, std::uint64_t session_number,
                          std::optional<std::uint8_t> result);

std::uint8_t run_monitor_check(MonitorCheck& check, const PeerInfo& computer);

}  // namespace veldrune
