// Who holds the keyboard and mouse: the focus holder. Any computer may claim the focus, for
// itself or for another computer, with a signed "focus_claim" broadcast; every engine applies
// the claims it accepts to its own focus state and tells its listeners, which move the input
// stream, the sound and the monitor input. The rules here are pure: the engine's
// FocusManager (daemon/engine/input/focus) holds the state and the locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/discovery/discovery.hpp"
#include "core/discovery/heartbeat.hpp"  // FocusClaim, PeerInfo
#include "core/net.hpp"
#include "core/time.hpp"

namespace veldrune {

// The kinds a holder is stored with.
inline constexpr std::uint8_t kFocusNone = 0;   // no holder, or another computer not known yet
inline constexpr std::uint8_t kFocusLocal = 1;  // this computer, by its own claim
inline constexpr std::uint8_t kFocusShare =
    2;  // another computer; this computer's input goes there

struct FocusState {
  std::optional<std::string> holder;  // node id; this computer is stored as its NodeId
  std::uint8_t kind = kFocusNone;
  friend bool operator==(const FocusState&, const FocusState&) = default;
};

// What every focus listener is told after the state changed.
struct FocusEvent {
  std::string node_id;                    // the new holder
  std::optional<SocketAddress> endpoint;  // where the holder's input stream listens
  bool local = false;                     // the holder is this computer
  std::uint8_t kind = kFocusNone;         // as now stored
  std::uint8_t requested_input = 0;       // the claim's requested_monitor_input_code
  friend bool operator==(const FocusEvent&, const FocusEvent&) = default;
};

// What the claim rules read of this computer's settings.
struct FocusSelf {
  std::string node_id;
  std::string machine_name;
  bool shares_input = false;  // HasLocalInput and ShareLocalInput
};

struct FocusChange {
  FocusState state;
  FocusEvent event;
};

// message_type "focus_claim", no claimer, `now`, input 15, no claimer_ip, port 54322.
FocusClaim default_focus_claim(Ticks now);

// The claim names this computer (by node id or machine name, ignoring case).
bool claim_is_for(const FocusClaim& claim, const FocusSelf& self);

// The state and event of this computer's own claim (kind 1, no endpoint).
FocusChange local_focus(const FocusSelf& self, std::uint8_t requested_input);

// Applies a claim to the current state; none when nothing changes (a blank claimer, a claim
// for the holder already stored with the same kind). `claimer` is the claimer's discovery
// record, when discovery has one: a record whose node id equals the claimer and whose input
// port is in 1..65535 gives the endpoint (its address, that port) and the kind `share`;
// otherwise no endpoint and kind 0, until its heartbeat arrives.
std::optional<FocusChange> apply_focus_claim(const FocusState& current, const FocusClaim& claim,
                                             const FocusSelf& self,
                                             const std::optional<PeerInfo>& claimer);

// A release by `releaser` clears the state only when it names the holder (ignoring case).
bool release_clears(const FocusState& current, std::string_view releaser);

// The holder was unknown when it claimed (kind 0) and this record is its first heartbeat:
// the claim is then applied again, now with an endpoint.
bool holder_awaits_record(const FocusState& current, std::string_view record_node_id);

// The record with exactly this node id, else the first whose node id or machine name equals
// the text ignoring case.
std::optional<PeerInfo> find_peer_by_id_or_name(const PeerTable& table, std::string_view text);

}  // namespace veldrune
