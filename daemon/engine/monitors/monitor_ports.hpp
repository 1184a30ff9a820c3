// The engine's side of a shared monitor's inputs: this computer's link to the monitor, which
// input each computer is on (the rules are core/monitors/ports), the signed port messages, the
// trial switch kept only when Space is pressed on the tried computer, and the two port words.
// Every piece of state has its own lock, taken one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/guarded.hpp"
#include "core/input/input_event.hpp"
#include "core/monitors/ports.hpp"
#include "core/time.hpp"
#include "core/wake_signal.hpp"

namespace veldrune {

class Engine;

// This computer's link to the monitor as last read.
struct MonitorLink {
  std::vector<std::uint8_t> inputs;  // read once, kept while not empty
  std::uint8_t picture = 2;          // 1 arriving, 0 not arriving, 2 unknown
  std::uint8_t cable = 0;            // kCable*
  friend bool operator==(const MonitorLink&, const MonitorLink&) = default;
};

// A switch to an input that is kept only when the tried computer confirms it in time.
struct PortTrial {
  std::string id;  // 16 lowercase hex digits
  std::string node;
  SteadyTime deadline;
  std::uint8_t code = 0;
  std::uint8_t previous = 0;  // 0: not known, never switched back
};

// The input this computer last wrote to the monitor itself.
struct InputSelection {
  std::uint8_t code = 0;
  SteadyTime at;
};

inline constexpr auto kTrialTime = std::chrono::milliseconds(5500);

struct MonitorPorts {
  Guarded<MonitorLink> link;
  Guarded<std::map<std::string, std::vector<std::uint8_t>>> tried;  // lower-case node id
  Guarded<std::map<std::string, std::pair<std::uint8_t, SteadyTime>>> told;
  Guarded<std::optional<PortTrial>> trial;
  Guarded<std::string> notice;
  Guarded<std::string> same_input_warning;
  Guarded<std::optional<InputSelection>> last_selection;
  Guarded<std::optional<std::uint16_t>> last_seen_input;  // the monitor watch's last reading
  std::mutex switch_lock;                                 // one switch at a time, in call order
  // Inputs that focus claims asked this computer to show, oldest first, for the thread
  // "veldrune-monitor-select"; the wake-up is rung for each and closed when the engine stops
  // or ends. The thread sleeps on it without holding the engine, so it is shared.
  Guarded<std::deque<std::uint8_t>> claimed_inputs;
  std::shared_ptr<WakeSignal> claimed_wake = std::make_shared<WakeSignal>();
};

// ---- the port model ----

// A copy of the running configuration, and the computers on this computer's monitor
// (discovery table A).
Config config_copy(Engine& engine);
std::vector<PeerInfo> same_monitor_peers(Engine& engine);

// The assignments of this computer and the computers on its monitor (discovery table A).
PortTable port_assignments(Engine& engine);
PortAssignment own_port_status(Engine& engine);
std::optional<std::uint8_t> peer_port_status(Engine& engine, const std::string& node_id);
std::optional<std::uint8_t> own_switch_code(Engine& engine);
std::vector<std::uint8_t> usable_monitor_inputs(Engine& engine, const std::vector<PeerInfo>& peers);
void set_own_input(Engine& engine, std::uint8_t code, const std::string& why);
void apply_port_set(Engine& engine, std::uint8_t code, const std::string& why);
void set_input_empty(Engine& engine, std::uint8_t code, bool empty);
void clear_own_empty_mark(Engine& engine);
void adopt_observed_input(Engine& engine);
std::optional<std::uint8_t> next_untried_input(Engine& engine, const std::string& node_id,
                                               const std::vector<std::uint8_t>& candidates);
std::optional<std::string> trial_node_for_code(Engine& engine, std::uint8_t code);
// Stores the notice (empty clears it); a new text is logged and shown to the person.
void set_port_notice(Engine& engine, const std::string& text);
std::string port_notice(Engine& engine);
// The heartbeat's port object and monitor_input_code.
void fill_port_announcement(Engine& engine, PeerInfo& heartbeat);

// ---- messages ----

// Signs and broadcasts a message (nothing when the engine has no signer or discovery).
void broadcast_port_message(Engine& engine, const J& message);

// The discovery hook for "port_*" messages (signature and freshness already checked).
void handle_port_message(Engine& engine, const std::string& kind, const std::string& text);

// ---- trial switch and link checks ----

void start_port_trial(Engine& engine, const std::string& node_id, std::uint8_t code,
                      std::uint8_t previous);
void pending_port_trial(Engine& engine, const std::string& id, const std::string& node_id,
                        std::uint8_t code, std::uint8_t previous);
// Every captured input event passes here first: a Space pressed on the tried computer within
// the trial's time keeps the input.
void confirm_trial_switch(Engine& engine, const InputEvent& event);
// Reads cable, picture and (once) the inputs of this computer's link to the monitor.
void check_monitor_link(Engine& engine);
void tell_port_set(Engine& engine);
void send_port_wake(Engine& engine, const std::string& node_id);

// ---- the two port words ----

// port_set and port_empty: ok with a message, or the refusal.
std::expected<std::string, std::string> handle_port_command(Engine& engine, const std::string& word,
                                                            const std::string& argument);

// ---- the monitor itself ----

// TargetMonitorId, or empty for the platform's default monitor.
std::string target_monitor_id(Engine& engine);
// VCP 0x60 of the monitor, when it can be read and lies in 1..255.
std::optional<std::uint8_t> read_monitor_input(Engine& engine);
// Writes the input; when the monitor cannot be reached, asks the others on it to.
bool select_local_input(Engine& engine, std::uint8_t code);

}  // namespace veldrune
