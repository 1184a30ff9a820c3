#include "core/monitors/ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/json.hpp"
#include "core/net.hpp"
#include "core/text.hpp"

namespace veldrune {

namespace {

using Json = nlohmann::json;

bool contains(const std::vector<std::uint8_t>& codes, std::uint8_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A whole number from `min` to 255, given as a JSON number or as decimal text; none for
// anything else (fractions, signs, blanks inside, values out of range).
std::optional<std::uint8_t> code_value(const Json& value, std::int64_t min) {
  std::int64_t number = -1;
  if (value.is_number_unsigned()) {
    number = static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 256));
  } else if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && d >= 0 && d <= 256) {
      number = static_cast<std::int64_t>(d);
    }
  } else if (value.is_string()) {
    std::string_view text = trim_view(value.get_ref<const std::string&>());
    if (text.empty() || text.size() > 3) return std::nullopt;
    number = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
  }
  if (number < min || number > 255) return std::nullopt;
  return static_cast<std::uint8_t>(number);
}

// A lenient message field: a whole number 0..255, else 0.
std::uint8_t lenient_code(const Json& message, std::string_view key) {
  const Json* value = json_member(message, key);
  if (value == nullptr || !value->is_number()) return 0;
  return code_value(*value, 0).value_or(0);
}

std::string lenient_text(const Json& message, std::string_view key) {
  const Json* value = json_member(message, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::expected<Json, std::string> command_object(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(kCouldNotBeRead);
  return std::move(*parsed);
}

// An assignment while the passes run.
struct Slot {
  std::string node_id;
  std::uint8_t cable = kCableUnknown;
  bool known = false;
  bool by_hand = false;
  std::uint8_t code = 0;
  std::uint8_t sure = kSureNone;
  std::vector<std::uint8_t> candidates;
};

std::vector<std::uint8_t> free_fitting(const std::vector<std::uint8_t>& usable,
                                       const std::vector<std::uint8_t>& taken, std::uint8_t cable) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t code : usable) {
    if (input_fits_cable(cable, code) && !contains(taken, code)) out.push_back(code);
  }
  return out;
}

}  // namespace

PortTable port_assignments(const PortFacts& facts) {
  std::vector<Slot> slots;
  std::vector<std::string> names;
  Slot own;
  own.node_id = facts.own_node_id;
  own.cable = facts.own_cable;
  own.known = facts.own_confirmed;
  own.code = facts.own_code;
  slots.push_back(std::move(own));
  names.push_back(facts.own_machine_name);
  for (const PeerInfo& peer : facts.peers) {
    Slot slot;
    slot.node_id = peer.node_id;
    slot.cable = peer.port.cable;
    slot.code = peer.monitor_input_code;
    if (auto code = override_for(facts.overrides, peer.node_id, peer.machine_name);
        code && *code != 0) {
      slot.known = true;
      slot.by_hand = true;
      slot.code = *code;
    } else if (port_info_empty(peer.port)) {
      slot.known = peer.monitor_input_code != 0 && !peer.monitor_identity_verified;
    } else {
      slot.known = peer.port.sure == kSureConfirmed;
    }
    slots.push_back(std::move(slot));
    names.push_back(peer.machine_name);
  }

  // Two computers on one input cannot both be right; neither is believed until someone
  // chooses. Inputs chosen here by hand are never doubted.
  std::vector<bool> conflict(slots.size(), false);
  std::vector<std::string> conflicting;
  for (std::size_t i = 1; i < slots.size(); ++i) {
    if (!slots[i].known || slots[i].by_hand) continue;
    for (std::size_t j = 0; j < slots.size(); ++j) {
      if (j != i && slots[j].known && slots[j].code == slots[i].code) {
        conflict[i] = true;
        conflicting.push_back(names[i]);
        break;
      }
    }
  }
  PortTable table;
  if (!conflicting.empty()) {
    table.same_input_warning = fmt::format(
        "{} say they're on the same input. Choose which input each is on (… beside the input).",
        fmt::join(conflicting, " and "));
  }

  std::vector<std::uint8_t> taken;
  std::vector<Slot*> open;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    if (slot.known && !conflict[i]) {
      slot.sure = kSureConfirmed;
      if (!contains(taken, slot.code)) taken.push_back(slot.code);
    } else {
      slot.known = false;
      open.push_back(&slot);
    }
  }
  std::stable_sort(open.begin(), open.end(), [](const Slot* a, const Slot* b) {
    return to_lower_text(a->node_id) < to_lower_text(b->node_id);
  });
  for (bool decided = true; decided;) {
    decided = false;
    for (Slot* slot : open) {
      if (slot->known) continue;
      auto candidates = free_fitting(facts.usable, taken, slot->cable);
      if (candidates.size() == 1) {
        slot->known = true;
        slot->code = candidates.front();
        slot->sure = kSureDeduced;
        taken.push_back(slot->code);
        decided = true;
      }
    }
  }
  for (Slot* slot : open) {
    if (!slot->known) slot->candidates = free_fitting(facts.usable, taken, slot->cable);
  }

  for (std::size_t i = 0; i < slots.size(); ++i) {
    Slot& slot = slots[i];
    PortAssignment assignment;
    if (slot.known) {
      assignment.known = true;
      assignment.code = slot.code;
      assignment.sure = slot.sure;
    } else {
      assignment.candidates = std::move(slot.candidates);
    }
    table.entries.push_back({std::move(slot.node_id), std::move(names[i]), std::move(assignment)});
  }
  return table;
}

const PortEntry* find_port_entry(const PortTable& table, std::string_view node_id) {
  for (const PortEntry& entry : table.entries) {
    if (eq_ignore_case(entry.node_id, node_id)) return &entry;
  }
  return nullptr;
}

std::vector<std::uint8_t> monitor_inputs_list(const std::vector<std::uint8_t>& link_inputs,
                                              const std::vector<PeerInfo>& peers) {
  if (!link_inputs.empty()) return link_inputs;
  for (const PeerInfo& peer : peers) {
    if (!peer.port.inputs.empty()) return peer.port.inputs;
  }
  return {};
}

std::vector<std::uint8_t> without_codes(const std::vector<std::uint8_t>& inputs,
                                        const std::vector<std::uint8_t>& removed) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t code : inputs) {
    if (!contains(removed, code)) out.push_back(code);
  }
  return out;
}

std::optional<std::uint8_t> own_switch_code(const PortAssignment& own,
                                            const std::vector<std::uint8_t>& usable,
                                            std::uint8_t configured_code) {
  if (own.known) return own.code;
  if (own.candidates.empty() && usable.empty()) return configured_code;
  return std::nullopt;
}

std::optional<std::uint8_t> next_untried_input(std::vector<std::uint8_t>& tried,
                                               const std::vector<std::uint8_t>& candidates) {
  if (candidates.empty()) return std::nullopt;
  bool all_tried = std::all_of(candidates.begin(), candidates.end(),
                               [&](std::uint8_t code) { return contains(tried, code); });
  if (all_tried) tried.clear();
  for (std::uint8_t code : candidates) {
    if (!contains(tried, code)) {
      tried.push_back(code);
      return code;
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> override_for(const CodePairs& overrides, std::string_view node_id,
                                         std::string_view machine_name) {
  for (std::string_view name : {node_id, machine_name}) {
    if (name.empty()) continue;
    for (const auto& [key, code] : overrides) {
      if (eq_ignore_case(key, name)) return code;
    }
  }
  return std::nullopt;
}

bool peer_on_input(const CodePairs& overrides, std::uint8_t code, const PeerInfo& peer) {
  return override_for(overrides, peer.node_id, peer.machine_name) == code;
}

// ---- port messages ----

PortMessage read_port_message(const nlohmann::json& message) {
  PortMessage out;
  out.kind = lenient_text(message, "message_type");
  out.from = lenient_text(message, "from");
  out.from_ip = lenient_text(message, "from_ip");
  out.id = lenient_text(message, "id");
  out.node = lenient_text(message, "node");
  out.why = lenient_text(message, "why");
  out.group = lenient_text(message, "group");
  out.code = lenient_code(message, "code");
  out.previous = lenient_code(message, "previous");
  const Json* empty = json_member(message, "empty");
  out.empty = !(empty != nullptr && empty->is_boolean() && !empty->get<bool>());
  return out;
}

J port_set_message(std::string_view node, std::uint8_t code, std::string_view why) {
  return J::object().f("message_type", "port_set").f("node", node).f("code", code).f("why", why);
}

J port_tentative_message(std::string_view id, std::string_view node, std::uint8_t code,
                         std::uint8_t previous) {
  return J::object()
      .f("message_type", "port_tentative")
      .f("id", id)
      .f("node", node)
      .f("code", code)
      .f("previous", previous)
      .f("ms", std::int32_t{5500});
}

J port_confirmed_message(std::string_view id, std::string_view node, std::uint8_t code) {
  return J::object()
      .f("message_type", "port_confirmed")
      .f("id", id)
      .f("node", node)
      .f("code", code);
}

J port_empty_message(std::string_view group, std::uint8_t code, bool empty) {
  return J::object()
      .f("message_type", "port_empty")
      .f("group", group)
      .f("code", code)
      .f("empty", empty);
}

J port_wake_message(std::string_view node) {
  return J::object().f("message_type", "port_wake").f("node", node);
}

J port_switch_message(std::string_view group, std::uint8_t code) {
  return J::object().f("message_type", "port_switch").f("group", group).f("code", code);
}

// ---- the two port words ----

std::expected<PortSetArgs, std::string> read_port_set_args(std::string_view text) {
  auto object = command_object(text);
  if (!object) return std::unexpected(object.error());
  PortSetArgs args;
  if (const Json* id = json_member(*object, "id"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) return std::unexpected(kCouldNotBeRead);
    args.id = trim_text(id->get_ref<const std::string&>());
  }
  if (const Json* code = json_member(*object, "code"); code != nullptr && !code->is_null()) {
    auto value = code_value(*code, 0);
    if (!value) return std::unexpected(kCouldNotBeRead);
    args.code = *value;
  }
  return args;
}

std::expected<PortEmptyArgs, std::string> read_port_empty_args(std::string_view text) {
  auto object = command_object(text);
  if (!object) return std::unexpected(object.error());
  PortEmptyArgs args;
  args.key = trim_text(lenient_text(*object, "key"));
  const Json* code = json_member(*object, "code");
  auto value = code == nullptr ? std::nullopt : code_value(*code, 1);
  if (!value) return std::unexpected("Which input?");
  args.code = *value;
  if (const Json* empty = json_member(*object, "empty")) {
    args.empty = (empty->is_boolean() && empty->get<bool>()) ||
                 (empty->is_string() && empty->get_ref<const std::string&>() == "true");
  }
  return args;
}

std::string screens_page_why(std::string_view machine_name) {
  return fmt::format("chosen on {}'s Screens page", machine_name);
}

std::string telling_line(std::string_view id, std::uint8_t code) {
  return fmt::format("[Monitor Port] Telling {} it is on {}.", id,
                     code == 0 ? std::string("an unknown input") : input_source_name(code));
}

std::expected<PortEmptyPlan, std::string> plan_port_empty(const PortEmptyArgs& args,
                                                          bool own_confirmed, std::uint8_t own_code,
                                                          std::string_view own_group) {
  if (args.empty && own_confirmed && own_code == args.code) {
    return std::unexpected(fmt::format("This computer is on {}.", input_source_name(args.code)));
  }
  PortEmptyPlan plan;
  plan.group = args.key.empty() ? std::string(own_group) : args.key;
  if (plan.group.empty()) return std::unexpected("This computer isn't on a monitor it can switch.");
  plan.here = !own_group.empty() && eq_ignore_case(plan.group, own_group);
  return plan;
}

std::string port_empty_done_text(std::uint8_t code, bool empty) {
  return input_source_name(code) + (empty ? " is marked as empty." : " can be used again.");
}

}  // namespace veldrune
