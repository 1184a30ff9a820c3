#include "daemon/engine/monitors/monitor_switching.hpp"

#include <fmt/format.h>

#include <chrono>
#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/input/focus.hpp"
#include "core/net.hpp"
#include "core/peers/signed_messages.hpp"
#include "core/text.hpp"
#include "daemon/engine/acceptance.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/focus.hpp"
#include "daemon/engine/monitors/monitor_ports.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/sound_routing.hpp"

namespace veldrune {
namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kWakeWait = std::chrono::seconds(4);
constexpr auto kWakePoll = std::chrono::milliseconds(250);
constexpr auto kOwnSwitchSettles = std::chrono::seconds(5);
constexpr auto kSameSelection = std::chrono::seconds(3);
constexpr std::size_t kClaimedInputsKept = 8;

// An entry of the overrides equal to the name without regard to case: its code.
std::optional<std::uint8_t> override_named(const Config& config, std::string_view name) {
  for (const auto& [key, code] : config.NodeMonitorInputOverrides) {
    if (eq_ignore_case(key, name)) return code;
  }
  return std::nullopt;
}

// The chosen input of a switch, and whether it is only being tried.
struct Choice {
  std::uint8_t code = 0;
  bool trial = false;
};

// Step 2 of a switch: a computer at its sign-in screen elsewhere or on another monitor is
// reached without this computer's monitor. True when the switch ends there.
bool switch_elsewhere(Engine& engine, const Config& config, const std::string& target,
                      const PeerInfo& peer) {
  std::string group = own_monitor_group_key(config);
  bool other_monitor = !eq_ignore_case(peer.monitor_group_key, group);
  bool to_self = eq_ignore_case(target, config.NodeId);
  if (to_self || !other_monitor) return false;
  if (peer.signin) {
    engine.log(fmt::format(
        "SwitchToPeer: {} is at its sign-in screen on its own screen; sending the keyboard and "
        "mouse there.",
        peer.machine_name));
    claim_focus_for(engine, peer.node_id, 0);
    notify_user(engine, fmt::format("Typing on {}. {} brings the keyboard and mouse back.",
                                    peer.machine_name, config.QuickSwitchHotkey));
    return true;
  }
  if (peer.monitor_group_key.empty()) return false;
  bool port_says_nothing =
      peer.port.cable == 0 && !peer.port.live.has_value() && peer.port.inputs.empty();
  if (peer.monitor_input_code != 0 && (port_says_nothing || peer.port.sure != kSureNone)) {
    set_port_notice(engine, "");
    engine.log(fmt::format(
        "SwitchToPeer: {} is on another monitor; asking the computers on it to switch to input "
        "{}.",
        peer.machine_name, peer.monitor_input_code));
    send_port_wake(engine, peer.node_id);
    broadcast_port_message(engine,
                           port_switch_message(peer.monitor_group_key, peer.monitor_input_code));
  } else {
    set_port_notice(engine,
                    fmt::format("Which input {} is on isn't known yet. Choose it on the Screens "
                                "page.",
                                peer.machine_name));
  }
  return true;
}

void switch_to_self(Engine& engine, const Config& config, std::uint8_t current) {
  PortAssignment own = own_port_status(engine);
  Choice choice;
  if (own.known && own.sure != kSureNone) {
    choice.code = own.code;
  } else if (!own.candidates.empty()) {
    auto code = next_untried_input(engine, config.NodeId, own.candidates);
    if (!code) {
      set_port_notice(engine,
                      "Which input this computer is on isn't known yet. Choose it on the Screens "
                      "page (… beside the input).");
      return;
    }
    choice = {*code, true};
  } else {
    choice.code = config.MonitorInputCode;
  }
  set_port_notice(engine, "");
  engine.log(fmt::format(
      "SwitchToPeer: target is local PC ({}). Selecting monitor input 0x{:02X} before claiming "
      "focus.",
      config.NodeId, choice.code));
  if (!select_local_input(engine, choice.code)) {
    engine.log(fmt::format(
        "SwitchToPeer: monitor did not accept input-select command for local input 0x{:02X}; "
        "claiming software focus",
        choice.code));
  }
  if (choice.trial && current != 0 && choice.code != current) {
    start_port_trial(engine, config.NodeId, choice.code, current);
  }
  engine.focus->broadcast_focus_claim(choice.code);
}

// Waits up to 4 s for a computer whose picture does not arrive. False when it never came.
bool wake_computer(Engine& engine, PeerInfo& peer) {
  if (peer.port.live != std::optional<bool>(false)) return true;
  send_port_wake(engine, peer.node_id);
  auto until = Steady::now() + kWakeWait;
  while (Steady::now() < until) {
    if (!engine.wait_unless_stopping(kWakePoll)) return false;
    if (auto again = find_peer(engine.peer_tables, peer.node_id)) peer = *again;
    if (peer.port.live != std::optional<bool>(false)) return true;
  }
  set_port_notice(engine, fmt::format("{} isn't sending a picture to the monitor (asleep, off, or "
                                      "its screen is turned off).",
                                      peer.machine_name));
  return false;
}

void switch_to_other(Engine& engine, const Config& config, const std::string& target,
                     std::uint8_t current) {
  auto found =
      engine.peer_tables.a ? find_peer_by_id_or_name(*engine.peer_tables.a, target) : std::nullopt;
  if (!found) found = find_peer(engine.peer_tables, target);
  std::optional<Choice> choice;
  if (auto code = override_named(config, target);
      code && *code != 0 && *code != config.MonitorInputCode) {
    choice = Choice{*code, false};
  } else if (!found) {
    set_port_notice(engine, fmt::format("{} isn't online.", target));
    return;
  } else if (auto by_name = override_named(config, found->machine_name);
             by_name && *by_name != 0 && *by_name != config.MonitorInputCode) {
    choice = Choice{*by_name, false};
  } else {
    if (!wake_computer(engine, *found)) return;
    if (auto code = peer_port_status(engine, found->node_id)) {
      choice = Choice{*code, false};
    } else {
      PortTable table = port_assignments(engine);
      const PortEntry* entry = find_port_entry(table, found->node_id);
      auto untried = entry
                         ? next_untried_input(engine, found->node_id, entry->assignment.candidates)
                         : std::nullopt;
      if (!untried) {
        set_port_notice(engine, fmt::format("Which input {} is on isn't known yet. Choose it on "
                                            "the Screens page (… beside the input).",
                                            found->machine_name));
        return;
      }
      choice = Choice{*untried, true};
    }
  }
  set_port_notice(engine, "");
  std::string claim_node = found ? found->node_id : target;
  if (found) send_port_wake(engine, found->node_id);
  engine.log(fmt::format(
      "SwitchToPeer: targetId={}, claimNodeId={}, machine={}, monitor input "
      "code=0x{:02X} ({})",
      target, claim_node, found ? found->machine_name : std::string(), choice->code, choice->code));
  select_local_input(engine, choice->code);
  if (choice->trial && current != 0 && choice->code != current) {
    start_port_trial(engine, claim_node, choice->code, current);
  }
  FocusClaim claim = default_focus_claim(utc_now_ticks());
  claim.claimer_node_id = claim_node;
  claim.requested_monitor_input_code = choice->code;
  claim.claimer_port = config.InputPort;
  if (found) {
    if (found->address) claim.claimer_ip = found->address->ip.to_string();
    claim.claimer_port = found->input_port;
  }
  broadcast_port_message(engine, focus_claim_json(claim));
  engine.focus->handle_focus_message(claim);
}

// The computers of this monitor this computer takes input from (ComputerAcceptance::input): one
// that only announces this monitor's group key is never taken to be on an input, tried there, or
// given the keyboard and mouse.
std::vector<PeerInfo> accepted_monitor_peers(Engine& engine) {
  auto peers = same_monitor_peers(engine);
  std::erase_if(peers, [&](const PeerInfo& peer) { return !accepted_for_input_at(engine, peer); });
  return peers;
}

// Step 6 of a watch pass: the computer on an input nobody here chose. (node id, name).
std::pair<std::string, std::string> computer_on_input(Engine& engine, const Config& config,
                                                      std::uint8_t code) {
  auto peers = accepted_monitor_peers(engine);
  for (const PeerInfo& peer : peers) {
    if (peer_on_input(config.NodeMonitorInputOverrides, code, peer)) {
      return {peer.node_id, peer.machine_name};
    }
  }
  PortTable table = port_assignments(engine);
  for (const PeerInfo& peer : peers) {
    const PortEntry* entry = find_port_entry(table, peer.node_id);
    if (entry && entry->assignment.known && entry->assignment.sure != kSureNone &&
        entry->assignment.code == code) {
      return {peer.node_id, peer.machine_name};
    }
  }
  if (auto node = trial_node_for_code(engine, code)) {
    if (eq_ignore_case(*node, config.NodeId)) return {*node, config.MachineName};
    for (const PeerInfo& peer : peers) {
      if (eq_ignore_case(peer.node_id, *node)) return {*node, peer.machine_name};
    }
    return {*node, *node};
  }
  std::vector<const PeerInfo*> unknown;
  for (const PeerInfo& peer : peers) {
    const PortEntry* entry = find_port_entry(table, peer.node_id);
    bool known = entry && entry->assignment.known;
    if (!peer_on_input(config.NodeMonitorInputOverrides, code, peer) && !known) {
      unknown.push_back(&peer);
    }
  }
  if (unknown.size() == 1) {
    const PeerInfo& only = *unknown.front();
    engine.log(fmt::format(
        "[Hardware Monitor Switch] {} is the only computer whose input isn't known: trying it "
        "on {}.",
        only.machine_name, input_source_name(code)));
    start_port_trial(engine, only.node_id, code, 0);
    return {only.node_id, only.machine_name};
  }
  notify_user(engine, fmt::format("Which computer is on {}? Choose it on the Screens page, and "
                                  "the keyboard and mouse follow.",
                                  input_source_name(code)));
  return {fmt::format("input_{}", code), fmt::format("Input {}", code)};
}

}  // namespace

void switch_to_peer(Engine& engine, const std::string& target) {
  std::lock_guard switching(engine.ports.switch_lock);
  auto started = Steady::now();
  Config config = config_copy(engine);
  bool to_self = eq_ignore_case(target, config.NodeId) ||
                 (!config.MachineName.empty() && eq_ignore_case(target, config.MachineName));
  bool done = false;
  if (auto peer = find_peer(engine.peer_tables, target); peer && !to_self) {
    done = switch_elsewhere(engine, config, peer->node_id, *peer);
  }
  if (!done) {
    std::uint8_t current = read_monitor_input(engine).value_or(0);
    if (to_self) {
      switch_to_self(engine, config, current);
    } else {
      switch_to_other(engine, config, target, current);
    }
  }
  double ms = std::chrono::duration<double, std::milli>(Steady::now() - started).count();
  engine.log(fmt::format("[Switch timing] target={} total={:.1f}ms", target, ms));
}

void select_input_after_claim(Engine& engine, std::uint8_t code) {
  auto last = engine.ports.last_selection.get();
  if (last && last->code == code && Steady::now() - last->at < kSameSelection) return;
  select_local_input(engine, code);
}

void queue_input_after_claim(Engine& engine, std::uint8_t code) {
  engine.ports.claimed_inputs.with([&](std::deque<std::uint8_t>& queue) {
    // Claims come from accepted computers only; a burst of them still waits for one write
    // each, so only the newest few are kept: the last one is what the monitor ends on.
    if (queue.size() >= kClaimedInputsKept) queue.pop_front();
    queue.push_back(code);
  });
  engine.ports.claimed_wake->ring();
}

void monitor_watch_pass(Engine& engine) {
  if (!engine.platform.displays) return;
  auto value = engine.platform.displays->get_vcp(target_monitor_id(engine), 0x60);
  if (!value || value->current == 0) return;
  std::uint16_t reading = value->current;
  if (auto last = engine.ports.last_selection.get();
      last && Steady::now() - last->at <= kOwnSwitchSettles && reading != last->code) {
    return;
  }
  auto previous = engine.ports.last_seen_input.exchange(reading);
  if (!previous) {
    // Where the watch starts from: a change from it is followed, this input itself is not.
    engine.log(fmt::format("[Hardware Monitor Input] Watching VCP 0x60 from 0x{:02X} ({}).",
                           reading, reading));
  }
  if (!previous || *previous == reading || reading > 255) return;
  auto code = static_cast<std::uint8_t>(reading);
  engine.log(fmt::format("[Hardware Monitor Input Changed] Detected VCP 0x60 = 0x{:02X} ({})", code,
                         code));
  Config config = config_copy(engine);
  auto own = own_switch_code(engine);
  auto trial = trial_node_for_code(engine, code);
  if ((trial && eq_ignore_case(*trial, config.NodeId)) || (own && *own == code)) {
    if (!engine.focus->focus_is_local()) {
      engine.log(fmt::format(
          "[Hardware Monitor Switch] Display switched to local input {}. Claiming focus.", code));
      engine.focus->broadcast_focus_claim(code);
    }
    return;
  }
  auto [node, name] = computer_on_input(engine, config, code);
  auto holder = engine.focus->focus_holder();
  if (holder && *holder == node) return;
  engine.log(fmt::format("[Hardware Monitor Switch] Display switched to peer {} ({}) input {}.",
                         node, name, code));
  claim_focus_for(engine, node, code);
}

void peer_joined_on_input(Engine& engine, const PeerInfo& computer) {
  if (!accepted_for_input_at(engine, computer)) return;
  auto current = read_monitor_input(engine);
  if (!current) return;
  if (own_switch_code(engine) == current) return;
  Config config = config_copy(engine);
  auto by_name = override_named(config, computer.machine_name);
  bool on_it =
      (by_name && *by_name == *current) || peer_port_status(engine, computer.node_id) == current;
  if (!on_it) return;
  auto holder = engine.focus->focus_holder();
  if (holder && eq_ignore_case(*holder, computer.node_id)) return;
  engine.log(fmt::format(
      "[Peer Joined On Active Monitor Input] Monitor is currently at {}, moving focus to peer "
      "{}.",
      *current, computer.machine_name));
  FocusClaim claim = default_focus_claim(utc_now_ticks());
  claim.claimer_node_id = computer.node_id;
  claim.requested_monitor_input_code = *current;
  engine.focus->handle_focus_message(claim);
}

namespace {

// The link check, and clipboard peers and sound routing again: they also follow changes of
// the peer tables and the trust store that no event reported.
void monitor_port_pass(Engine& engine) {
  check_monitor_link(engine);
  refresh_clipboard_peers(engine);
  refresh_sound_routing(engine);
}

// The selector's loop: the claimed inputs, one at a time, until the engine stops or is gone.
// It sleeps until a claim comes, holding only the wake-up: an idle computer's selector costs
// nothing, and an engine let go without a stop still ends, its end closing the wake-up.
void select_claimed_inputs(const std::weak_ptr<Engine>& weak,
                           const std::shared_ptr<WakeSignal>& wake) {
  for (;;) {
    {
      auto engine = weak.lock();
      if (!engine || engine->stopping.load() || engine->stop_code() != kStopNone) return;
      auto code = engine->ports.claimed_inputs.with([](std::deque<std::uint8_t>& queue) {
        std::optional<std::uint8_t> first;
        if (!queue.empty()) {
          first = queue.front();
          queue.pop_front();
        }
        return first;
      });
      if (code) {
        engine->watchdog.beat("monitor-select");
        select_input_after_claim(*engine, *code);
        engine->watchdog.clear("monitor-select");
        continue;
      }
    }
    // A claim queued since the look above has rung already: the sleep ends at once.
    if (wake->wait() == WakeSignal::Woken::kClosed) return;
  }
}

}  // namespace

void start_monitor_workers(const std::shared_ptr<Engine>& engine) {
  spawn_worker(engine, "monitor-port", std::chrono::seconds(2), std::chrono::seconds(10),
               monitor_port_pass);
  spawn_worker(engine, "monitor-watch", std::chrono::seconds(1), std::chrono::milliseconds(1500),
               monitor_watch_pass);
  start_claimed_input_selector(engine);
}

void start_claimed_input_selector(const std::shared_ptr<Engine>& engine) {
  spawn_engine_thread(engine, "veldrune-monitor-select",
                      [weak = std::weak_ptr<Engine>(engine), wake = engine->ports.claimed_wake] {
                        select_claimed_inputs(weak, wake);
                      });
}

}  // namespace veldrune
