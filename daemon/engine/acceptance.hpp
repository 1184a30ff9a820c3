// Who counts as accepted: the one answer every path asks before it hands this computer's
// clipboard, sound, keyboard, screen layout or settings to another computer, or takes theirs.
//
// A computer counts only with the identity key it was accepted with, and only for what this
// computer's user decided or the engine proved:
// - the trust store: tools allowed by the user, the monitor set by hand or proven by a monitor
//   check (peer_acceptance);
// - placed, with that key, in the screen layout this computer is part of (the user arranged it
//   or accepted it);
// - admitted to this desk by the desk administrator the user approved: the administrator's
//   signed list names it with that key, and it announces this computer's monitor.
// Never an address, never an unsigned heartbeat field. An address counts only once the computer
// proved its key there (accepted_at, accepted_for_input_at).
//
// The keyboard and mouse follow a narrower rule (ComputerAcceptance::input), asked by the input
// stream, the focus rules, the signed port and focus messages, the crossings and the monitor's
// switches alike, so that a computer that moves the focus is always one the input reaches.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/discovery/heartbeat.hpp"
#include "core/log.hpp"
#include "core/peers/peer_services.hpp"
#include "core/peers/trust.hpp"

namespace veldrune {

class Engine;

struct ComputerAcceptance {
  PeerAcceptance user{};  // the trust store's decisions
  bool placed = false;    // in the screen layout with this computer, with this key
  bool desk = false;      // on this desk by the approved administrator's signed word
  // May drive this computer, be given its keyboard and mouse, or move its focus or its
  // monitor's input. While desks are in force: a verified member of this computer's desk with
  // this key (verified_desk_members), whose packets carry the plain tag, and no one else.
  // Otherwise: on this monitor by the user's word or a passed check, or placed in the layout;
  // tools alone give no input.
  bool input = false;
  bool any() const { return user.any() || placed || desk; }
};

ComputerAcceptance computer_acceptance(Engine& engine, std::string_view node_id,
                                       std::string_view key);
// computer_acceptance(...).any(); false for an empty key.
bool is_accepted_computer(Engine& engine, std::string_view node_id, std::string_view key);
// The discovered computer is accepted with the key it announces, and proved that key at the
// address its record came from.
bool accepted_at(Engine& engine, const PeerInfo& record);

// computer_acceptance(...).input.
bool accepted_for_input(Engine& engine, std::string_view node_id, std::string_view key);
// As accepted_for_input, and proved that key at the address its record came from.
bool accepted_for_input_at(Engine& engine, const PeerInfo& record);
// By node id alone: with the key discovery holds for it when discovered; else, outside desk
// mode, when a layout placement or a trusted entry on this monitor names it with a key (the key
// decides once it is heard; a desk's members are computers it hears).
bool node_accepted_for_input(Engine& engine, std::string_view node_id);

// The input rules above bound to an engine that may be gone (then nobody is accepted), for the
// input stream's per-address answers (InputPeers).
struct InputAcceptance {
  std::function<bool()> desks_in_force;
  std::function<bool(std::string_view node_id, std::string_view key)> accepted;
  std::function<bool(const PeerInfo& record)> accepted_at;
};
InputAcceptance input_acceptance(const std::weak_ptr<Engine>& engine);

// The checks that move an accepted computer to an address: discovery holds a heartbeat of it
// from an address where it has not proven its key, and a check connects there, on a task
// thread, for a session handshake; a pass files the computer there
// (Discovery::address_proven). One check at a time per computer and address; a failed one is
// tried again after 2 s, then twice as long each time up to 30 s, since a computer that just
// started may not yet know this one.
class AddressChecks : public std::enable_shared_from_this<AddressChecks> {
 public:
  void check(const std::shared_ptr<Engine>& engine, const PeerInfo& heartbeat);

 private:
  using Steady = std::chrono::steady_clock;
  struct State {
    bool running = false;
    int failures = 0;
    Steady::time_point next{};  // no check before then
  };
  // Under lock_: the state of "{node id}|{address}", made room for.
  State& state_of(const std::string& at);
  void finished(const std::string& at, bool passed);

  std::mutex lock_;
  std::map<std::string, State> states_;  // guarded by lock_
  // Anyone can announce an accepted computer from anywhere: the lines about failed checks
  // share one allowance a minute.
  LogLimiter failure_lines_{kPeerLinesPerMinute};
};

}  // namespace veldrune
