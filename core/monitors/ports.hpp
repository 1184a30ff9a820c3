// Which input of a shared monitor each computer is on. Input codes are the values of the
// monitor's input-source control (DDC/CI VCP 0x60) held as u8, 0 meaning no input. This is
// the pure part: the deduction over what the computers announce and what this computer
// knows, the walk through untried inputs, the signed port messages as values, and the
// arguments of the two port words. No locks, no threads, no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/engine_lists.hpp"
#include "core/json.hpp"

namespace veldrune {

// How sure a computer's input is.
inline constexpr std::uint8_t kSureNone = 0;
inline constexpr std::uint8_t kSureDeduced = 1;
inline constexpr std::uint8_t kSureConfirmed = 2;

// What is known of one computer's input.
struct PortAssignment {
  std::vector<std::uint8_t> candidates;  // while not known: the free inputs that would fit
  bool known = false;
  std::uint8_t code = 0;
  std::uint8_t sure = kSureNone;
  friend bool operator==(const PortAssignment&, const PortAssignment&) = default;
};

struct PortEntry {
  std::string node_id;
  std::string machine_name;
  PortAssignment assignment;
};

// Everything the deduction reads, copied under the locks that guard it.
struct PortFacts {
  std::string own_node_id;
  std::string own_machine_name;
  bool own_confirmed = false;  // MonitorInputConfirmed
  std::uint8_t own_code = 15;  // MonitorInputCode
  std::uint8_t own_cable = kCableUnknown;
  CodePairs overrides;               // NodeMonitorInputOverrides
  std::vector<PeerInfo> peers;       // the computers that share this monitor, table order
  std::vector<std::uint8_t> usable;  // the monitor's inputs without the empty ones
};

struct PortTable {
  std::vector<PortEntry> entries;  // this computer first, then the peers in table order
  // "{} say they're on the same input. ..." when announced inputs collide; empty otherwise.
  std::string same_input_warning;
};

// The port assignments: inputs set by hand here or confirmed by a computer itself count as
// confirmed (unless two computers claim one input), then passes hand the only fitting free
// input to each computer still unknown, in node-id order, until a pass decides nothing.
PortTable port_assignments(const PortFacts& facts);
// The entry of a node id (without regard to case), or none.
const PortEntry* find_port_entry(const PortTable& table, std::string_view node_id);

// The monitor's inputs: the link's own reading when it has one, else those of the first
// computer that announces some.
std::vector<std::uint8_t> monitor_inputs_list(const std::vector<std::uint8_t>& link_inputs,
                                              const std::vector<PeerInfo>& peers);
// The list without the codes marked empty, in the monitor's order.
std::vector<std::uint8_t> without_codes(const std::vector<std::uint8_t>& inputs,
                                        const std::vector<std::uint8_t>& removed);

// This computer's input for a switch: its code when known; MonitorInputCode when nothing at
// all is known of the monitor (no candidates, no usable inputs); else none.
std::optional<std::uint8_t> own_switch_code(const PortAssignment& own,
                                            const std::vector<std::uint8_t>& usable,
                                            std::uint8_t configured_code);

// The next candidate not yet tried for one computer; `tried` is that computer's record. When
// every candidate was tried the record starts over. None (and nothing recorded) for no
// candidates.
std::optional<std::uint8_t> next_untried_input(std::vector<std::uint8_t>& tried,
                                               const std::vector<std::uint8_t>& candidates);

// Whether the override list names the computer (by node id, else by machine name) with that
// code.
bool peer_on_input(const CodePairs& overrides, std::uint8_t code, const PeerInfo& peer);
// The override of a computer: under its node id, else under its machine name; none when
// neither is listed.
std::optional<std::uint8_t> override_for(const CodePairs& overrides, std::string_view node_id,
                                         std::string_view machine_name);

// ---- port messages ----

// A received port message, read leniently: a missing or non-text node, id or why is empty; a
// code or previous that is not a whole number 0..255 is 0; empty is true unless it is false.
struct PortMessage {
  std::string kind;  // message_type
  std::string from;  // the signer (added by broadcast_message)
  std::string from_ip;
  std::string id;
  std::string node;
  std::string why;
  std::string group;
  std::uint8_t code = 0;
  std::uint8_t previous = 0;
  bool empty = true;
};
PortMessage read_port_message(const nlohmann::json& message);

J port_set_message(std::string_view node, std::uint8_t code, std::string_view why);
J port_tentative_message(std::string_view id, std::string_view node, std::uint8_t code,
                         std::uint8_t previous);
J port_confirmed_message(std::string_view id, std::string_view node, std::uint8_t code);
J port_empty_message(std::string_view group, std::uint8_t code, bool empty);
J port_wake_message(std::string_view node);
J port_switch_message(std::string_view group, std::uint8_t code);

// ---- the two port words ----

inline constexpr const char* kCouldNotBeRead = "That could not be read.";

struct PortSetArgs {
  std::string id;  // empty: this computer
  std::uint8_t code = 0;
};
// {"id": text, "code": number or decimal text 0..255}; a missing code is 0. Text that is not
// a JSON object, an id that is not a text, or a code that is not a whole number 0..255 is
// refused with "That could not be read.", so nothing half-read is ever applied.
std::expected<PortSetArgs, std::string> read_port_set_args(std::string_view text);

struct PortEmptyArgs {
  std::string key;  // the monitor group, trimmed; empty: this computer's
  std::uint8_t code = 0;
  bool empty = true;
};
// {"key": text, "code": 1..255, "empty": bool or "true"}: "That could not be read." for text
// that is not JSON, "Which input?" for a code outside 1..255; a missing "empty" is true.
std::expected<PortEmptyArgs, std::string> read_port_empty_args(std::string_view text);

// Why a `port_set` chosen on this computer's Screens page gives to the computer it names:
// "chosen on {machine name}'s Screens page".
std::string screens_page_why(std::string_view machine_name);
// "[Monitor Port] Telling {id} it is on {input name}." ("an unknown input" for code 0).
std::string telling_line(std::string_view id, std::uint8_t code);

// What a `port_empty` word does once its checks passed.
struct PortEmptyPlan {
  std::string group;  // the monitor group the broadcast names
  bool here = false;  // the group is this computer's: mark the input here too
};
// The checks after the arguments were read, in order: marking this computer's own confirmed
// input empty is refused with "This computer is on {input name}."; without a given key and
// without a group key of its own, "This computer isn't on a monitor it can switch.".
std::expected<PortEmptyPlan, std::string> plan_port_empty(const PortEmptyArgs& args,
                                                          bool own_confirmed, std::uint8_t own_code,
                                                          std::string_view own_group);
// "{input name} is marked as empty." or "{input name} can be used again."
std::string port_empty_done_text(std::uint8_t code, bool empty);

}  // namespace veldrune
