// The engine's focus state: which computer holds the keyboard and mouse, changed by claims
// made here (switching, the monitor watch) and by the signed claims other computers
// broadcast, and told to every focus listener (the input stream, the sound, the monitor
// input). The claim rules are core/input/focus; this is the state, its locks and the wiring.
//
// Locks, one at a time in this order of use: the configuration (through `self`), a discovery
// table, the state mutex, the holder cell. Listeners are called with no lock held, so a
// listener may call back in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/input/focus.hpp"
#include "core/json.hpp"

namespace veldrune {

class Engine;

using FocusListener = std::function<void(const FocusEvent&)>;

struct FocusContext {
  // This computer as the claim rules see it, read under the configuration's read lock.
  std::function<FocusSelf()> self;
  // InputPort, for the claims this computer makes.
  std::function<std::int32_t()> input_port;
  PeerTables tables;
  // The computer may get this computer's keyboard and mouse (InputPeers::peer_accepted): a
  // claim for any other computer moves the focus there, but sends nothing (kind 0).
  std::function<bool(const PeerInfo&)> accepted;
  // Signs and broadcasts one message (broadcast_message).
  std::function<void(const J&)> broadcast;
  std::function<Ticks()> clock = utc_now_ticks;
};

class FocusManager {
 public:
  explicit FocusManager(FocusContext context);
  FocusManager(const FocusManager&) = delete;
  FocusManager& operator=(const FocusManager&) = delete;

  void add_listener(FocusListener listener);
  // This computer's address for claimer_ip, asked with the current time; none leaves it out.
  void set_address_provider(std::function<std::optional<IpAddress>(Ticks)> provider);

  // Claims the focus for this computer: stores it, broadcasts the claim and tells the
  // listeners, also when this computer held the focus already.
  void broadcast_focus_claim(std::uint8_t input_code);
  // Applies a claim received or made here (core/input/focus rules); listeners hear of a change.
  void handle_focus_message(const FocusClaim& claim);
  // Clears the holder when the release names it. Listeners are not told.
  void handle_focus_release(std::string_view releaser);
  // A stored heartbeat: a holder that was unknown when it claimed becomes a full holder.
  void recheck_focus_holder(const PeerInfo& record);
  // The holder did not take this computer's keyboard and mouse: while it still holds the
  // focus, this computer holds it again (kind 1) and the listeners are told; nothing is
  // broadcast, the others' focus stays as it is. False when the holder had changed.
  bool take_focus_back_from(std::string_view holder);

  FocusState state() const;
  // The holder equals this computer's NodeId byte for byte.
  bool focus_is_local() const;
  // The holder cell that discovery reads for the heartbeat's is_focused.
  std::optional<std::string> focus_holder() const;

 private:
  void store(const FocusState& state);
  void notify(const FocusEvent& event);

  const FocusContext context_;
  mutable std::mutex state_mutex_;
  FocusState state_;  // guarded by state_mutex_
  mutable std::mutex holder_mutex_;
  std::optional<std::string> holder_cell_;  // guarded by holder_mutex_
  mutable std::shared_mutex listeners_mutex_;
  std::vector<FocusListener> listeners_;  // guarded by listeners_mutex_
  mutable std::shared_mutex provider_mutex_;
  std::function<std::optional<IpAddress>(Ticks)> address_provider_;  // guarded by provider_mutex_
};

// The discovery message hook for "focus_claim" and "focus_release" (discovery has checked
// the signature already). A claim or release is applied only when the computer that signed
// it, and for a claim the computer named as claimer, are computers this computer's user
// accepted (acceptance: node_accepted_for_input); anything else is ignored, with one log line
// a minute at most, so no stranger can make this computer send its keystrokes away.
void on_focus_message(Engine& engine, const std::string& kind, const std::string& text);

// Claims the focus for another computer: broadcast here and applied here (switching).
void claim_focus_for(Engine& engine, const std::string& node_id, std::uint8_t input_code);

// The engine's focus listener: moves the input stream and the sound.
void on_focus_change(Engine& engine, const FocusEvent& event);

}  // namespace veldrune
