// The input stream carries keyboard and pointer events from the computer whose keyboard and
// mouse are in use to the computer they drive, as 55-byte UDP packets (core/input/input_packet).
// Two halves that never run together:
//   - the sender ("veldrune-input-export"): takes what the capture queued, tags it with the
//     pair key of the destination and sends it; while it runs, the capture keeps local input
//     from this computer (set_suppress);
//   - the receiver ("veldrune-input-import"): listens on the input port, checks each packet
//     (tag, sequence, sender, settings) and hands the event to the injector.
// Which half runs follows from four inputs that other parts set (export target, controller,
// focus mode with its forward address, sign-in hand-off), reconciled under the stream mutex
// on every change. Neither thread takes the stream mutex, so joining them under it is safe.
//
// The keyboard is never sent into silence: the sender says hello, and a receiver that takes
// this computer's input answers each hello. An event leaves only while the last answer is
// fresh (its hello went out less than three hello intervals ago); otherwise the sender holds
// it, says hello at once and sends it when the answer comes, so the first key after a quiet
// spell costs one round trip more. Hellos go every hello_interval while input flows and every
// quiet_hello_interval after a second without any, so that a computer driven from afar is not
// woken ten times a second while nobody types. A hello unanswered for confirm_deadline (the
// first one counts from the sender's start) makes the sender give up: the capture stops
// keeping local input at once, what was typed and not sent is injected here, the stream sends
// nowhere toward that address until one of the four inputs changes again, and the unconfirmed
// listener is told so that the engine ends the crossing or takes the focus back here.
//
// The receiver sleeps on its socket and a wake-up descriptor, with a time-out only while an
// injected key may still be held (the 5 s idle release); the sender on its queue, waking for
// its next hello or a hello's deadline, and on its socket while it waits for an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/input/input_event.hpp"
#include "core/input/input_send_queue.hpp"
#include "core/net.hpp"
#include "core/peers/identity.hpp"
#include "core/unique_fd.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

// The focus modes the stream follows (the kinds of core/input/focus).
inline constexpr std::uint8_t kStreamNoFocus = 0;
inline constexpr std::uint8_t kStreamFocusHere = 1;
inline constexpr std::uint8_t kStreamFocusAway = 2;

// Where tags come from. Installed once at engine start, before any stream thread runs.
struct InputKeySources {
  std::function<bool()> desks_in_force;
  // Pair keys of the desk's computers heard from the address.
  std::function<std::vector<InputPairKey>(const IpAddress&)> desk_input_keys;
  // Pair keys of the accepted computers heard from the address.
  std::function<std::vector<InputPairKey>(const IpAddress&)> peer_input_keys;
};

// The settings the stream reads on every packet.
struct InputSettings {
  std::int32_t input_port = 54322;
  bool allow_mouse = true;
  bool allow_keyboard = true;
};

// InputPort when it lies in 1025..65535, else 54322.
std::uint16_t effective_input_port(std::int32_t configured);

// VELDRUNE_TRACE_INPUT is exactly "1"; read once per process.
bool input_trace_enabled();

// What the receiver did with the datagrams it read, by outcome.
struct ReceiverCounts {
  std::uint64_t short_datagrams = 0;  // under 39 bytes
  std::uint64_t no_valid_tag = 0;
  std::uint64_t malformed = 0;  // wrong magic or type
  std::uint64_t repeated = 0;   // the sequence check
  std::uint64_t refused = 0;    // not from the controller or the group, or a setting off
  std::uint64_t injected = 0;
  std::uint64_t answered = 0;  // hellos answered
};

struct InputStreamContext {
  std::shared_ptr<InputCapture> capture;      // may be absent
  std::shared_ptr<InputInjection> injection;  // may be absent
  std::function<InputSettings()> settings;
  std::function<void(const std::string&)> log;
  // An accepted computer of the group table was heard from the address.
  std::function<bool(const IpAddress&)> from_group;
  bool trace = false;
  // Held keys and buttons are let go this long after the last injected event.
  std::chrono::milliseconds idle_release{5000};
  // Runs first on each stream thread (the engine's signal-stack set-up).
  std::function<void()> thread_start;
  // Hellos go this often while input flows, and quiet_hello_interval after a second without
  // any; a hello unanswered this long makes the sender give up.
  std::chrono::milliseconds hello_interval{100};
  std::chrono::milliseconds quiet_hello_interval{1000};
  std::chrono::milliseconds confirm_deadline{500};
};

// A sender gave up on its destination: `answered` tells whether it had been answered before
// (it went silent) or never (it does not take this computer's input).
using UnconfirmedListener = std::function<void(const SocketAddress& destination, bool answered)>;

class InputStream {
 public:
  explicit InputStream(InputStreamContext context);
  // Stops both halves.
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  void set_key_sources(InputKeySources sources);
  // Called with every event injected for the controller (the layout's pointer watch).
  void set_controller_motion_listener(std::function<void(const InputEvent&)> listener);
  // Called with every event injected (the trial switch's confirmation).
  void set_accepted_input_listener(std::function<void(const InputEvent&)> listener);
  // Called once for each sender that gives up, on the sender's thread, which the stream joins:
  // the listener hands its work on and never waits for the stream.
  void set_unconfirmed_listener(UnconfirmedListener listener);

  // This computer drives another one after a crossing: send there.
  void set_input_export(std::optional<SocketAddress> target);
  // Another computer drives this one after a crossing: accept its input.
  void set_input_import(std::optional<IpAddress> controller);
  // The focus moved: mode 0 none, 1 here, 2 away with the holder's input endpoint (kept when
  // none is given). Lets go of every injected key and button first.
  void input_stream_peer_update(std::uint8_t focus_mode, std::optional<SocketAddress> forward);
  // The login-window helper takes over receiving while true.
  void set_signin_handoff(bool on);
  // Reconciles again (after the configuration was reloaded: the port may have changed).
  void refresh_input_stream();
  // Starts the receiver on the port unless it runs there already or the hand-off is on.
  // quiet: a failure is not logged. False when no receiver runs afterwards.
  bool start_input_receiver(std::uint16_t port, bool quiet);
  // Starts, quietly, a receiver that should run but does not (it could not bind its port):
  // with no export target, a controller or the focus here, and no hand-off.
  void retry_input_receiver();

  // The capture's events, while a sender runs (dropped otherwise): sent at once on the
  // calling thread when the destination answered and nothing queued is unsent; else queued
  // for the sender thread, where moves merge. Never blocks on the network and never takes the
  // stream mutex, so the capture thread cannot wait on a reconciliation that waits on the
  // capture thread.
  void queue_input_event(const InputEvent& event);

  void stop_input_sender();
  void stop_input_receiver();

  // The sender's destination while it runs and has not given up.
  std::optional<SocketAddress> sending_to() const;
  // The receiver's port while it runs.
  std::optional<std::uint16_t> receiving_on() const;
  ReceiverCounts counts() const;

 private:
  struct Sender;
  struct Receiver;
  struct Shared;
  class Sending;
  class Receiving;

  void reconcile_locked();
  void start_sender_locked(const SocketAddress& destination);
  // The capture callback's queue goes once its sender gave up (unless another replaced it).
  void detach_queue(const std::shared_ptr<InputSendQueue>& queue);
  void stop_sender_locked();
  bool start_receiver_locked(std::uint16_t port, bool quiet);
  void stop_receiver_locked();
  void set_suppress(bool on);

  const InputStreamContext context_;
  // What the stream threads read besides their own handles; each member has its own lock.
  const std::shared_ptr<Shared> shared_;

  mutable std::mutex stream_mutex_;
  std::optional<SocketAddress> forward_;        // guarded by stream_mutex_
  std::unique_ptr<Sender> sender_;              // guarded by stream_mutex_
  std::optional<SocketAddress> export_target_;  // guarded by stream_mutex_
  std::unique_ptr<Receiver> receiver_;          // guarded by stream_mutex_
  bool handoff_ = false;                        // guarded by stream_mutex_
  std::uint8_t focus_mode_ = kStreamNoFocus;    // guarded by stream_mutex_
  std::optional<IpAddress> controller_;         // guarded by stream_mutex_
  // Where a sender gave up: nothing is sent there until an input changes.
  std::optional<SocketAddress> given_up_;  // guarded by stream_mutex_

  // Orders the capture's suppress calls between a reconciliation and a sender giving up, so
  // that a sender that gave up never leaves local input kept away; stream mutex, then this.
  std::mutex suppress_mutex_;

  // The running sender's queue, for the capture callback; stream mutex, then this one.
  mutable std::mutex queue_mutex_;
  std::shared_ptr<InputSendQueue> queue_;  // guarded by queue_mutex_
  // The running sender, which sends the capture's events at once when it may.
  std::shared_ptr<Sending> sending_now_;  // guarded by queue_mutex_
  std::optional<SocketAddress> sending_;  // guarded by queue_mutex_
};

}  // namespace veldrune
