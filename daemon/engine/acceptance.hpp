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
// proved its key there (accepted_at).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/heartbeat.hpp"
#include "core/log.hpp"
#include "core/peer_services.hpp"
#include "core/trust.hpp"

namespace veldrune {

class Engine;

struct ComputerAcceptance {
  PeerAcceptance user{};  // the trust store's decisions
  bool placed = false;    // in the screen layout with this computer, with this key
  bool desk = false;      // on this desk by the approved administrator's signed word
  bool any() const { return user.any() || placed || desk; }
};

ComputerAcceptance computer_acceptance(Engine& engine, std::string_view node_id,
                                       std::string_view key);
// computer_acceptance(...).any(); false for an empty key.
bool is_accepted_computer(Engine& engine, std::string_view node_id, std::string_view key);
// The discovered computer is accepted with the key it announces, and proved that key at the
// address its record came from.
bool accepted_at(Engine& engine, const PeerInfo& record);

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
