// The same-monitor check: whether the monitor this computer shows is the one another computer
// shows, told by having the other computer nudge the monitor's brightness (DDC/CI VCP 0x10) a
// step at a time and reading it here after each step. Both halves live here: the checking
// side (`run_monitor_check`) and the answering side (the ddc_begin, ddc_set and ddc_end
// requests), which lets a peer move the brightness only within two steps of where it was, at
// most twelve times, and always puts it back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/peer_services.hpp"
#include "core/peers/wire.hpp"
#include "daemon/platform/proxies.hpp"

namespace veldrune {

// How a check ended: 0 the monitor followed, 1 it did not, 2 could not tell.
inline constexpr std::uint8_t kCheckFollowed = 0;
inline constexpr std::uint8_t kCheckDidNotFollow = 1;
inline constexpr std::uint8_t kCheckUnknown = 2;

// The most ddc_set requests one session may make.
inline constexpr std::uint32_t kMaxDdcSets = 12;

// An open session to the computer being checked.
class CheckChannel {
 public:
  virtual ~CheckChannel() = default;
  // One request and its reply; an error reply is a failure marked `refused`.
  virtual std::expected<WireMessage, RequestFailure> request(const WireMessage& message,
                                                             std::chrono::milliseconds timeout) = 0;
};
using CheckOpener =
    std::function<std::expected<std::unique_ptr<CheckChannel>, std::string>(const PeerInfo&)>;

// The brightness a peer's session may move, from its ddc_begin.
struct DdcSession {
  std::string monitor;
  std::uint32_t sets = 0;
  std::uint16_t base = 0;
  std::uint16_t maximum = 0;
};

struct MonitorCheck {
  std::shared_ptr<DisplaysProxy> displays;      // the check's DDC/CI traffic
  std::shared_ptr<Displays> platform_displays;  // the platform's own, when it has them
  std::function<void(const std::string&)> log;
  CheckOpener open;
  // How long a step may take to show here, and how often it is read meanwhile.
  std::chrono::milliseconds follow_limit{2500};
  std::chrono::milliseconds follow_poll{150};

  std::mutex state_lock;  // the gate: one check at a time on this computer
  std::condition_variable gate_open;
  bool in_progress = false;  // guarded by state_lock

  std::mutex sessions_lock;
  std::map<std::uint64_t, DdcSession> sessions;  // peer session number -> its nudge window

  std::mutex monitors_lock;
  std::optional<std::vector<MonitorInfo>> monitors;  // read at most every 600 s
  std::chrono::steady_clock::time_point monitors_read;
};

std::shared_ptr<MonitorCheck> new_monitor_check(std::shared_ptr<DisplaysProxy> displays,
                                                std::shared_ptr<Displays> platform_displays,
                                                std::function<void(const std::string&)> log,
                                                CheckOpener open = {});

// The monitor the identity names here: the one with that identity, else the only one that
// answers DDC/CI; none otherwise.
std::optional<std::string> resolve_check_monitor(MonitorCheck& check, const std::string& identity);

// The answering side, by the number of the peer session asking.
WireMessage handle_ddc_begin(MonitorCheck& check, std::uint64_t session,
                             const WireMessage& request);
WireMessage handle_ddc_set(MonitorCheck& check, std::uint64_t session, const WireMessage& request);
WireMessage handle_ddc_end(MonitorCheck& check, std::uint64_t session);
// Ends a session's window and puts its brightness back; nothing when it had none.
void finish_monitor_check(MonitorCheck& check, std::uint64_t session);
// A check runs here, or a peer holds a window here.
bool monitor_check_busy(MonitorCheck& check);

// "ddc_begin", "ddc_set", "ddc_end" (MonitorCheck access), each holding the check weakly.
std::vector<HandlerRegistration> monitor_check_handlers(std::weak_ptr<MonitorCheck> check);

// The check itself; blocking, run on the check thread.
std::uint8_t run_monitor_check(MonitorCheck& check, const PeerInfo& computer);

}  // namespace veldrune
