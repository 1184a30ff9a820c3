#include "daemon/engine/monitors/monitor_ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/net.hpp"
#include "core/peers/signed_messages.hpp"
#include "core/peers/trust.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "daemon/engine/commands.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/offices/desks.hpp"

namespace veldrune {
namespace {

constexpr auto kRetellAfter = std::chrono::seconds(60);
constexpr std::uint8_t kVcpVerticalFrequency = 0xAE;
constexpr std::uint8_t kVcpInput = 0x60;
constexpr std::uint16_t kSpaceKey = 0x20;

template <class T>
T read_config(Engine& engine, T (*pick)(const Config&)) {
  std::shared_lock lock(engine.config->lock);
  return pick(engine.config->value);
}

bool is_self(const Config& config, std::string_view node_id) {
  return !node_id.empty() && eq_ignore_case(node_id, config.NodeId);
}

std::string lower_id(std::string_view node_id) { return to_lower_text(node_id); }

void broadcast(Engine& engine, const J& message) { broadcast_port_message(engine, message); }

std::string random_hex16() {
  std::array<std::uint8_t, 8> bytes{};
  random_bytes(bytes);
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

PortFacts port_facts(Engine& engine, const Config& config, const std::vector<PeerInfo>& peers) {
  MonitorLink link = engine.ports.link.get();
  PortFacts facts;
  facts.own_node_id = config.NodeId;
  facts.own_machine_name = config.MachineName;
  facts.own_confirmed = config.MonitorInputConfirmed;
  facts.own_code = config.MonitorInputCode;
  facts.own_cable = link.cable;
  facts.overrides = config.NodeMonitorInputOverrides;
  facts.peers = peers;
  facts.usable = without_codes(monitor_inputs_list(link.inputs, peers), config.MonitorInputsEmpty);
  return facts;
}

// Who may change what through a port message. A computer that announces itself on this
// monitor proves nothing by that: only one whose key this computer trusts and whose sharing of
// the monitor was proven by a check or set by hand, or a verified member of this desk, is
// heard; and outside desk mode it may speak only of itself.
bool may_change_ports(Engine& engine, const PortMessage& message, bool names_node) {
  if (message.from.empty()) return false;
  bool desk_mode = desk_mode_cached(engine);
  if (desk_mode && on_my_desk(engine, message.from)) return true;
  if (names_node && !eq_ignore_case(message.node, message.from)) return false;
  if (!engine.peer_tables.a || !engine.trust || !engine.peer_trust) return false;
  auto sender = engine.peer_tables.a->find_if(
      [&](const PeerInfo& p) { return eq_ignore_case(p.node_id, message.from); });
  if (!sender) return false;
  auto trusted = find_trusted(*engine.trust, sender->node_id);
  if (!trusted || trusted->key.empty() || trusted->key != sender->node_key) return false;
  MonitorRelation relation = monitor_relation(*engine.peer_trust, identity_only_peer(*sender));
  return relation == MonitorRelation::SameMonitorProven ||
         relation == MonitorRelation::SameMonitorApproved;
}

void handle_port_set(Engine& engine, const PortMessage& m) {
  Config config = config_copy(engine);
  if (is_self(config, m.node)) {
    apply_port_set(engine, m.code, m.why);
    return;
  }
  auto peers = same_monitor_peers(engine);
  auto peer = std::find_if(peers.begin(), peers.end(),
                           [&](const PeerInfo& p) { return eq_ignore_case(p.node_id, m.node); });
  if (peer == peers.end()) {
    bool removed = false;
    apply_setting(engine, [&](Config& c) {
      removed = remove_code_pair(c.NodeMonitorInputOverrides, m.node);
    });
    if (removed) schedule_state_write(engine);
    return;
  }
  if (!override_for(config.NodeMonitorInputOverrides, peer->node_id, peer->machine_name)) return;
  apply_setting(engine, [&](Config& c) {
    if (!peer->machine_name.empty())
      remove_code_pair(c.NodeMonitorInputOverrides, peer->machine_name);
    if (m.code == 0) {
      remove_code_pair(c.NodeMonitorInputOverrides, peer->node_id);
    } else {
      set_code_pair(c.NodeMonitorInputOverrides, peer->node_id, m.code);
    }
  });
  schedule_state_write(engine);
}

void handle_port_confirmed(Engine& engine, const PortMessage& m) {
  engine.ports.trial.with([&](std::optional<PortTrial>& trial) {
    if (trial && (trial->id == m.id || eq_ignore_case(trial->node, m.node))) trial.reset();
  });
  Config config = config_copy(engine);
  if (m.code != 0 && !is_self(config, m.node) &&
      !override_for(config.NodeMonitorInputOverrides, m.node, "")) {
    auto peer = engine.peer_tables.a ? engine.peer_tables.a->find_if([&](const PeerInfo& p) {
      return eq_ignore_case(p.node_id, m.node);
    })
                                     : std::nullopt;
    if (peer && (peer->monitor_identity_verified || port_info_empty(peer->port))) {
      apply_setting(engine,
                    [&](Config& c) { set_code_pair(c.NodeMonitorInputOverrides, m.node, m.code); });
      engine.log(fmt::format("[Monitor Port] {} confirmed {}; remembered here.", m.node,
                             input_source_name(m.code)));
      schedule_state_write(engine);
    }
  }
  engine.ports.tried.with([&](auto& tried) { tried.erase(lower_id(m.node)); });
}

void wake_display(Engine& engine) {
  if (auto injection = engine.platform.injection) {
    for (int dx : {1, -1}) {
      InputEvent move;
      move.type = InputEvent::kMoveRelative;
      move.dx = dx;
      injection->inject(move);
    }
  }
  spawn_one_shot(engine.shared_from_this(), [](Engine& e) {
    if (!e.wait_unless_stopping(std::chrono::milliseconds(1200))) return;
    check_monitor_link(e);
    announce_now(e);
  });
}

void revert_port_trial(Engine& engine, const std::string& id) {
  if (!engine.wait_unless_stopping(kTrialTime)) return;
  auto trial = engine.ports.trial.with([&](std::optional<PortTrial>& slot) {
    std::optional<PortTrial> taken;
    if (slot && slot->id == id) taken = std::exchange(slot, std::nullopt);
    return taken;
  });
  if (!trial || trial->previous == 0 || !engine.platform.displays) return;
  auto shown = engine.platform.displays->get_vcp(target_monitor_id(engine), kVcpInput);
  std::string tried = input_source_name(trial->code);
  if (!shown) {
    engine.log(fmt::format(
        "[Monitor Port] Nobody confirmed {} for {}; this computer couldn't read the monitor "
        "(another computer switches it back).",
        tried, trial->node));
    return;
  }
  if (shown->current != trial->code) return;
  if (engine.platform.displays->set_vcp(target_monitor_id(engine), kVcpInput, trial->previous)) {
    engine.log(fmt::format("[Monitor Port] Nobody confirmed {} for {}: switched back to {}.", tried,
                           trial->node, input_source_name(trial->previous)));
  }
}

std::string input_names(const std::vector<std::uint8_t>& codes) {
  if (codes.empty()) return "unknown";
  std::vector<std::string> names;
  for (std::uint8_t code : codes) names.push_back(input_source_name(code));
  return fmt::format("{}", fmt::join(names, ", "));
}

std::string_view cable_text(std::uint8_t cable) {
  static constexpr std::string_view kTexts[] = {"unknown", "dp", "hdmi", "dvi", "vga"};
  return cable < std::size(kTexts) ? kTexts[cable] : kTexts[0];
}

std::string_view picture_text(std::uint8_t picture) {
  return picture == 1 ? "arriving" : picture == 0 ? "not arriving" : "unknown";
}

std::expected<std::string, std::string> port_set_word(Engine& engine, const std::string& argument) {
  auto args = read_port_set_args(argument);
  if (!args) return std::unexpected(args.error());
  Config config = config_copy(engine);
  std::string why = screens_page_why(config.MachineName);
  if (args->id.empty() || is_self(config, args->id)) {
    apply_port_set(engine, args->code, "chosen on this computer's Screens page");
    broadcast(engine, port_set_message(config.NodeId, args->code, why));
    return "Saved.";
  }
  apply_setting(engine, [&](Config& c) {
    if (args->code == 0) {
      remove_code_pair(c.NodeMonitorInputOverrides, args->id);
    } else {
      set_code_pair(c.NodeMonitorInputOverrides, args->id, args->code);
    }
  });
  schedule_state_write(engine);
  engine.log(telling_line(args->id, args->code));
  broadcast(engine, port_set_message(args->id, args->code, why));
  return "Saved.";
}

std::expected<std::string, std::string> port_empty_word(Engine& engine,
                                                        const std::string& argument) {
  auto args = read_port_empty_args(argument);
  if (!args) return std::unexpected(args.error());
  Config config = config_copy(engine);
  auto plan = plan_port_empty(*args, config.MonitorInputConfirmed, config.MonitorInputCode,
                              own_monitor_group_key(config));
  if (!plan) return std::unexpected(plan.error());
  if (plan->here) set_input_empty(engine, args->code, args->empty);
  broadcast(engine, port_empty_message(plan->group, args->code, args->empty));
  return port_empty_done_text(args->code, args->empty);
}

}  // namespace

// ---- the port model ----

Config config_copy(Engine& engine) {
  std::shared_lock lock(engine.config->lock);
  return engine.config->value;
}

std::vector<PeerInfo> same_monitor_peers(Engine& engine) {
  return engine.peer_tables.a ? engine.peer_tables.a->discovered_peers() : std::vector<PeerInfo>{};
}

PortTable port_assignments(Engine& engine) {
  Config config = config_copy(engine);
  PortTable table = port_assignments(port_facts(engine, config, same_monitor_peers(engine)));
  engine.ports.same_input_warning.set(table.same_input_warning);
  return table;
}

PortAssignment own_port_status(Engine& engine) {
  {
    std::shared_lock lock(engine.config->lock);
    if (engine.config->value.MonitorInputConfirmed) {
      PortAssignment own;
      own.known = true;
      own.code = engine.config->value.MonitorInputCode;
      own.sure = kSureConfirmed;
      return own;
    }
  }
  PortTable table = port_assignments(engine);
  return table.entries.empty() ? PortAssignment{} : table.entries.front().assignment;
}

std::optional<std::uint8_t> peer_port_status(Engine& engine, const std::string& node_id) {
  PortTable table = port_assignments(engine);
  const PortEntry* entry = find_port_entry(table, node_id);
  if (!entry || !entry->assignment.known) return std::nullopt;
  return entry->assignment.code;
}

std::vector<std::uint8_t> usable_monitor_inputs(Engine& engine,
                                                const std::vector<PeerInfo>& peers) {
  std::vector<std::uint8_t> empty = read_config<std::vector<std::uint8_t>>(
      engine, [](const Config& c) { return c.MonitorInputsEmpty; });
  return without_codes(monitor_inputs_list(engine.ports.link.get().inputs, peers), empty);
}

std::optional<std::uint8_t> own_switch_code(Engine& engine) {
  PortAssignment own = own_port_status(engine);
  std::uint8_t configured =
      read_config<std::uint8_t>(engine, [](const Config& c) { return c.MonitorInputCode; });
  return own_switch_code(own, usable_monitor_inputs(engine, same_monitor_peers(engine)),
                         configured);
}

void set_own_input(Engine& engine, std::uint8_t code, const std::string& why) {
  std::string node_id;
  {
    std::unique_lock lock(engine.config->lock);
    Config& c = engine.config->value;
    c.MonitorInputCode = code;
    c.IsMonitorInputMappingVerified = false;
    c.MonitorInputConfirmed = true;
    save_config(c, engine.config->path);
    node_id = c.NodeId;
  }
  engine.ports.tried.with([&](auto& tried) { tried.erase(lower_id(node_id)); });
  engine.log(fmt::format("[Monitor Port] This computer is on {} ({}): {}.", input_source_name(code),
                         code, why));
  clear_own_empty_mark(engine);
  announce_now(engine);
  schedule_state_write(engine);
}

void apply_port_set(Engine& engine, std::uint8_t code, const std::string& why) {
  if (code == 0) {
    apply_setting(engine, [](Config& c) { c.MonitorInputConfirmed = false; });
    engine.log(
        "[Monitor Port] This computer's input is no longer confirmed; it will be worked out "
        "again.");
    adopt_observed_input(engine);
    announce_now(engine);
    return;
  }
  bool same =
      read_config<bool>(engine, [](const Config& c) { return c.MonitorInputConfirmed; }) &&
      read_config<std::uint8_t>(engine, [](const Config& c) { return c.MonitorInputCode; }) == code;
  if (same) return;
  set_own_input(engine, code, why.empty() ? "chosen on the Screens page" : why);
}

void set_input_empty(Engine& engine, std::uint8_t code, bool empty) {
  bool changed = false;
  apply_setting(engine, [&](Config& c) {
    auto& list = c.MonitorInputsEmpty;
    bool listed = std::find(list.begin(), list.end(), code) != list.end();
    if (empty && !listed) {
      list.insert(std::upper_bound(list.begin(), list.end(), code), code);
      changed = true;
    } else if (!empty && listed) {
      list.erase(std::remove(list.begin(), list.end(), code), list.end());
      changed = true;
    }
  });
  if (!changed) return;
  engine.log(fmt::format(
      "[Monitor Port] {} {}.", input_source_name(code),
      empty ? "has nothing on it: it is never switched to" : "is no longer marked empty"));
  engine.ports.tried.set({});
  adopt_observed_input(engine);
  announce_now(engine);
  schedule_state_write(engine);
}

void clear_own_empty_mark(Engine& engine) {
  Config config = config_copy(engine);
  const auto& empty = config.MonitorInputsEmpty;
  std::uint8_t code = config.MonitorInputCode;
  if (!config.MonitorInputConfirmed || code == 0 ||
      std::find(empty.begin(), empty.end(), code) == empty.end()) {
    return;
  }
  set_input_empty(engine, code, false);
  std::string group = own_monitor_group_key(config);
  if (!group.empty()) broadcast(engine, port_empty_message(group, code, false));
}

void adopt_observed_input(Engine& engine) {
  PortAssignment own = own_port_status(engine);
  if (!own.known || own.sure != kSureDeduced) return;
  bool adopted = false;
  {
    std::unique_lock lock(engine.config->lock);
    Config& c = engine.config->value;
    if (c.MonitorInputConfirmed || c.MonitorInputCode == own.code) return;
    c.MonitorInputCode = own.code;
    save_config(c, engine.config->path);
    adopted = true;
  }
  if (!adopted) return;
  engine.log(fmt::format("[Monitor Port] Worked out that this computer is on {} ({}).",
                         input_source_name(own.code), own.code));
  announce_now(engine);
}

std::optional<std::uint8_t> next_untried_input(Engine& engine, const std::string& node_id,
                                               const std::vector<std::uint8_t>& candidates) {
  return engine.ports.tried.with([&](auto& tried) {
    if (candidates.empty()) return std::optional<std::uint8_t>{};
    return next_untried_input(tried[lower_id(node_id)], candidates);
  });
}

std::optional<std::string> trial_node_for_code(Engine& engine, std::uint8_t code) {
  auto now = std::chrono::steady_clock::now();
  return engine.ports.trial.with([&](const std::optional<PortTrial>& trial) {
    std::optional<std::string> node;
    if (trial && trial->code == code && now < trial->deadline) node = trial->node;
    return node;
  });
}

void set_port_notice(Engine& engine, const std::string& text) {
  engine.ports.notice.set(text);
  if (text.empty()) return;
  engine.log(fmt::format("[Monitor Port] {}", text));
  notify_user(engine, text);
}

std::string port_notice(Engine& engine) { return engine.ports.notice.get(); }

void fill_port_announcement(Engine& engine, PeerInfo& heartbeat) {
  MonitorLink link = engine.ports.link.get();
  PortAssignment own = own_port_status(engine);
  heartbeat.port.cable = link.cable;
  heartbeat.port.live = link.picture == 2 ? std::nullopt : std::optional<bool>(link.picture == 1);
  heartbeat.port.inputs = link.inputs;
  heartbeat.port.sure = own.known ? own.sure : kSureNone;
  heartbeat.port.empty = read_config<std::vector<std::uint8_t>>(
      engine, [](const Config& c) { return c.MonitorInputsEmpty; });
  if (own.known) heartbeat.monitor_input_code = own.code;
}

// ---- messages ----

void broadcast_port_message(Engine& engine, const J& message) {
  if (engine.signer && engine.discovery) {
    broadcast_message(*engine.signer, *engine.discovery, engine.directed.get(), message);
  }
}

void handle_port_message(Engine& engine, const std::string& kind, const std::string& text) {
  if (!kind.starts_with("port_") || engine.stopping.load()) return;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return;
  PortMessage m = read_port_message(*parsed);
  if (kind == "port_confirmed" && desk_mode_cached(engine)) {
    auto sender = find_peer(engine.peer_tables, m.from);
    auto ip = IpAddress::parse(m.from_ip);
    if (!sender || !ip || !peer_has_address(*sender, *ip) || !on_my_desk(engine, m.from)) return;
  }
  Config config = config_copy(engine);
  std::string group = own_monitor_group_key(config);
  if (kind == "port_wake") {
    if (is_self(config, m.node)) wake_display(engine);
  } else if (kind == "port_tentative") {
    if (m.code != 0) pending_port_trial(engine, m.id, m.node, m.code, m.previous);
  } else if (kind == "port_confirmed") {
    if (may_change_ports(engine, m, true)) handle_port_confirmed(engine, m);
  } else if (kind == "port_set") {
    if (may_change_ports(engine, m, true)) handle_port_set(engine, m);
  } else if (kind == "port_empty") {
    if (m.code != 0 && !group.empty() && eq_ignore_case(group, m.group)) {
      set_input_empty(engine, m.code, m.empty);
    }
  } else if (kind == "port_switch") {
    if (m.code == 0 || group.empty() || !eq_ignore_case(group, m.group)) return;
    if (!engine.platform.displays || !may_change_ports(engine, m, false)) return;
    if (engine.platform.displays->set_vcp(target_monitor_id(engine), kVcpInput, m.code)) {
      engine.log(fmt::format(
          "[Monitor Port] Switched the monitor to {} for another computer that couldn't reach "
          "it.",
          input_source_name(m.code)));
    }
  }
}

// ---- trial switch and link checks ----

void start_port_trial(Engine& engine, const std::string& node_id, std::uint8_t code,
                      std::uint8_t previous) {
  std::string id = random_hex16();
  engine.log(fmt::format(
      "[Monitor Port] Trying {} for {}: kept only if Space is pressed there within 5.5 s.",
      input_source_name(code), node_id));
  broadcast(engine, port_tentative_message(id, node_id, code, previous));
  pending_port_trial(engine, id, node_id, code, previous);
}

void pending_port_trial(Engine& engine, const std::string& id, const std::string& node_id,
                        std::uint8_t code, std::uint8_t previous) {
  bool recorded = engine.ports.trial.with([&](std::optional<PortTrial>& slot) {
    if (slot && slot->id == id) return false;
    slot = PortTrial{id, node_id, std::chrono::steady_clock::now() + kTrialTime, code, previous};
    return true;
  });
  if (!recorded) return;
  Config config = config_copy(engine);
  if (is_self(config, node_id)) {
    notify_user(engine, fmt::format("Press Space to keep {} on this screen.", config.MachineName));
  }
  spawn_one_shot(engine.shared_from_this(), [id](Engine& e) { revert_port_trial(e, id); });
}

void confirm_trial_switch(Engine& engine, const InputEvent& event) {
  if (event.type != InputEvent::kKeyDown || event.vk != kSpaceKey) return;
  std::string node_id = own_node_id(*engine.config);
  auto now = std::chrono::steady_clock::now();
  auto trial = engine.ports.trial.with([&](std::optional<PortTrial>& slot) {
    std::optional<PortTrial> taken;
    if (slot && eq_ignore_case(slot->node, node_id) && now < slot->deadline) {
      taken = std::exchange(slot, std::nullopt);
    }
    return taken;
  });
  if (!trial) return;
  // The capture thread must not wait for the configuration file or the network.
  spawn_one_shot(engine.shared_from_this(), [trial = *trial, node_id](Engine& e) {
    set_own_input(e, trial.code,
                  fmt::format("kept after a switch to {}", input_source_name(trial.code)));
    broadcast(e, port_confirmed_message(trial.id, node_id, trial.code));
  });
}

void check_monitor_link(Engine& engine) {
  auto displays = engine.platform.displays;
  if (!displays) return;
  std::string monitor = target_monitor_id(engine);
  MonitorLink read;
  read.cable = displays->cable_connected(monitor);
  auto frequency = displays->get_vcp(monitor, kVcpVerticalFrequency);
  read.picture = !frequency ? 2 : frequency->current != 0 ? 1 : 0;
  std::vector<std::uint8_t> inputs;
  if (engine.ports.link.get().inputs.empty()) inputs = displays->monitor_inputs(monitor);
  auto [before, after] = engine.ports.link.with([&](MonitorLink& link) {
    MonitorLink old = link;
    link.cable = read.cable;
    link.picture = read.picture;
    if (!inputs.empty()) link.inputs = inputs;
    return std::pair{old, link};
  });
  bool changed = before != after;
  if (changed) {
    engine.log(fmt::format("[Monitor Port] Cable {}, picture {}, monitor inputs: {}",
                           cable_text(after.cable), picture_text(after.picture),
                           input_names(after.inputs)));
  }
  adopt_observed_input(engine);
  clear_own_empty_mark(engine);
  tell_port_set(engine);
  if (changed) {
    announce_now(engine);
    schedule_state_write(engine);
  }
}

void tell_port_set(Engine& engine) {
  Config config = config_copy(engine);
  auto now = std::chrono::steady_clock::now();
  for (const PeerInfo& peer : same_monitor_peers(engine)) {
    if (port_info_empty(peer.port)) continue;
    auto code = override_for(config.NodeMonitorInputOverrides, peer.node_id, peer.machine_name);
    if (!code || *code == 0) continue;
    if (peer.port.sure == kSureConfirmed && peer.monitor_input_code == *code) continue;
    bool tell = engine.ports.told.with([&](auto& told) {
      auto it = told.find(peer.node_id);
      if (it != told.end() && it->second.first == *code && now - it->second.second < kRetellAfter) {
        return false;
      }
      told[peer.node_id] = {*code, now};
      return true;
    });
    if (!tell) continue;
    engine.log(fmt::format("[Monitor Port] Telling {} it is on {} (chosen by hand here).",
                           peer.machine_name, input_source_name(*code)));
    broadcast(engine, port_set_message(peer.node_id, *code,
                                       fmt::format("from {}'s settings", config.MachineName)));
  }
}

void send_port_wake(Engine& engine, const std::string& node_id) {
  engine.log(fmt::format("[Monitor Port] Waking {}'s screen before switching to it.", node_id));
  broadcast(engine, port_wake_message(node_id));
}

// ---- the two port words ----

std::expected<std::string, std::string> handle_port_command(Engine& engine, const std::string& word,
                                                            const std::string& argument) {
  if (word == "port_set") return port_set_word(engine, argument);
  return port_empty_word(engine, argument);
}

// ---- the monitor itself ----

std::string target_monitor_id(Engine& engine) {
  std::shared_lock lock(engine.config->lock);
  return engine.config->value.TargetMonitorId.value_or("");
}

std::optional<std::uint8_t> read_monitor_input(Engine& engine) {
  if (!engine.platform.displays) return std::nullopt;
  auto value = engine.platform.displays->get_vcp(target_monitor_id(engine), kVcpInput);
  if (!value || value->current < 1 || value->current > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value->current);
}

bool select_local_input(Engine& engine, std::uint8_t code) {
  if (!engine.platform.displays) return false;
  if (engine.platform.displays->set_vcp(target_monitor_id(engine), kVcpInput, code)) {
    engine.ports.last_selection.set(InputSelection{code, std::chrono::steady_clock::now()});
    return true;
  }
  engine.log(fmt::format(
      "[Monitor Port] Can't reach the monitor from here; asking the others on it to switch to "
      "{}.",
      input_source_name(code)));
  Config config = config_copy(engine);
  broadcast(engine, port_switch_message(own_monitor_group_key(config), code));
  return false;
}

}  // namespace veldrune
