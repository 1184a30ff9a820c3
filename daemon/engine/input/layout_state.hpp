// Everything the engine knows about the screen layout at run time: one shared record that the
// Engine owns and hands to every thread of the layout code. Each member has its own lock and
// is read or replaced briefly; copies handed out are independent values. The crossing lock is
// the one exception: it is held for a whole crossing attempt or cross_in/cross_out handling.
//
// Lock order where two are held together: the crossing lock before any other; the capture
// state before the export target and the shortcut table; the local screens before the
// unavailable reason.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "core/guarded.hpp"
#include "core/input/hotkeys.hpp"
#include "core/input/input_event.hpp"
#include "core/layout/layout_geometry.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/net.hpp"
#include "core/peers/wire.hpp"
#include "core/sender_limit.hpp"
#include "core/time.hpp"
#include "core/wake_signal.hpp"
#include "daemon/engine/input/layout_sessions.hpp"

namespace veldrune {

class Engine;

// This computer's keyboard and mouse drive another computer's pointer after a crossing.
struct ExportTarget {
  std::string node_id{};
  std::string machine_name{};
  SteadyTime last_answer{};                 // the crossing, or the last answered cross_ping
  std::int32_t return_x = 0, return_y = 0;  // where the pointer reappears here afterwards
  std::uint32_t missed_pings = 0;
  // The other computer's number for this crossing, which cross_end names; none from a
  // computer that numbers none.
  std::optional<std::uint64_t> crossing{};
};

// Another computer's keyboard and mouse drive this computer's pointer.
struct Controller {
  std::string node_id;
  std::string machine_name;
  SteadyTime last_contact{};  // the cross_in, or the last cross_ping from it
  // Which cross_in made it: the answer to a cross_out sent during an earlier crossing must not
  // end one that began since.
  std::uint64_t crossing = 0;
};

// A layout offered by a computer this one does not trust yet.
struct LayoutOffer {
  Layout layout;
  std::string sender_node_id;
  std::string sender_name;
  std::string sender_key{};  // the identity key the sender proved in its session
};

// Held mouse buttons and modifier keys as the capture saw them.
struct CaptureState {
  std::uint32_t buttons = 0;   // bit n while button n (1..5) is down
  std::uint8_t modifiers = 0;  // Ctrl 1, Alt 2, Shift 4, Win 8
  bool shortcut_key_held = false;
  std::uint16_t shortcut_vk = 0;
};

// Edge watching while this computer is controlled.
struct PointerWatch {
  std::int32_t dx = 0, dy = 0;  // accumulated injected motion, saturating
  bool armed = false;
  bool cross_out_in_flight = false;
};

// Where the pointer is: which computer, and on this computer which screen.
struct PointerLocation {
  std::string node_id;
  std::optional<std::string> screen_key;
  friend bool operator==(const PointerLocation&, const PointerLocation&) = default;
};

// The screen rectangle the settings application flashes to show where the pointer is.
struct FlashRect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// One crossing at a time: an attempt, a cross_in or a cross_out handling holds the pass for
// its whole length. A flag rather than a mutex, so that no mutex is ever held across the
// network requests a crossing makes, and a waiter gives up after its limit.
class CrossingGate {
 public:
  class Pass {
   public:
    explicit Pass(CrossingGate* gate) : gate_(gate) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

   private:
    CrossingGate* gate_;
  };
  // Enters at once, or not at all.
  std::optional<Pass> try_enter();
  // Waits up to `limit` for the gate.
  std::optional<Pass> enter_within(std::chrono::milliseconds limit);

 private:
  void leave();
  std::mutex mutex_;
  std::condition_variable left_;
  bool busy_ = false;  // guarded by mutex_
};

// The modifier bits of a Windows virtual-key code: Shift 4, Control 1, Alt 2, Win 8; 0 for
// every other key.
std::uint8_t modifier_bit(std::uint16_t vk);

class LayoutState {
 public:
  using Now = std::function<SteadyTime()>;

  LayoutState(std::string own_node_id, std::filesystem::path layout_path, Layout layout,
              Now now = std::chrono::steady_clock::now);
  LayoutState(const LayoutState&) = delete;
  LayoutState& operator=(const LayoutState&) = delete;

  const std::string& own_node_id() const { return own_node_id_; }
  const std::filesystem::path& layout_path() const { return layout_path_; }

  // The installed layout (read lock) and its replacement (write lock), which wakes the worker.
  Layout current_screen_layout() const;
  void install_layout(Layout layout);
  // How many layouts were installed since start (caches of what a layout decides compare it).
  std::uint64_t installs() const { return installs_.load(); }
  // Runs fn(layout) under the read lock, for answers that need no copy.
  template <class F>
  decltype(auto) read_layout(F&& fn) const {
    std::shared_lock lock(layout_lock_);
    return std::forward<F>(fn)(layout_);
  }

  // True, and the key's time set to now, when the key passed more than 5 whole seconds ago
  // or never; false otherwise (the entry stays).
  bool log_throttle(const std::string& key);

  // Adds the motion of a relative move injected for the controller, saturating at the
  // 32-bit limits, and nudges the worker when no motion was waiting for it; other events are
  // ignored.
  void note_injected_motion(const InputEvent& event);

  Guarded<std::optional<LayoutOffer>> pending_offer;
  Guarded<std::optional<ExportTarget>> export_target;
  Guarded<std::optional<Controller>> controller;
  Guarded<CaptureState> capture_state;
  Guarded<std::pair<std::vector<ScreenInfo>, std::optional<SteadyTime>>> local_screens;
  Guarded<std::string> unavailable_reason;
  CrossingGate crossing_lock;
  // Serialises the read-change-install of a new layout (held across its file write only).
  std::mutex store_lock;
  Guarded<std::string> last_event;
  Guarded<std::optional<std::pair<std::string, SteadyTime>>> refusal_memory;
  Guarded<std::map<std::string, SteadyTime>> push_times;
  // Offers held for the user, per sender (lower-case node id).
  SenderLimit offer_limit{std::chrono::seconds(10), 256};
  Guarded<PointerWatch> pointer_watch;
  // Replaced whole on a change, so that a key press looks it up without copying it.
  Guarded<std::shared_ptr<const std::vector<KeyChord>>> shortcut_table;
  // The bound shortcuts; a shortcut event names one by its position.
  Guarded<std::vector<HotkeyBinding>> bindings;
  Guarded<std::optional<std::pair<HotkeyAction, SteadyTime>>> last_shortcut_fired;
  Guarded<std::pair<bool, std::vector<CaptureEdge>>> crossing_edges_sent;
  Guarded<PointerLocation> pointer_location;
  std::atomic<bool> keep_local{false};
  std::atomic<bool> ping_in_flight{false};
  // The sessions crossings speak over, kept per computer.
  LayoutSessions sessions;
  // Rung when something the worker "veldrune-layout" acts on changed, nudged when the
  // controller's motion was injected, closed when the engine stops: the worker sleeps long
  // while nothing can cross, and looks at the pointer only when the controller moved it.
  WakeSignal worker_wake;
  // The last flash; the counter tells the settings application to draw it again.
  Guarded<FlashRect> flash;
  std::atomic<std::uint64_t> flash_seq{0};

 private:
  const std::string own_node_id_;
  const std::filesystem::path layout_path_;
  const Now now_;
  mutable std::shared_mutex layout_lock_;
  Layout layout_;  // guarded by layout_lock_
  std::atomic<std::uint64_t> installs_{0};
  Guarded<std::map<std::string, SteadyTime>> throttle_;
};

// Logs "[Screen layout] {text}", keeps the text as the last event (the settings application
// shows it) and asks for a state write. Never throttled itself.
void layout_event(Engine& engine, const std::string& text);

// Where the pointer is now: the export target's computer while it is set; else, while the
// input stream sends to another computer, the discovered computer at that address; else this
// computer and the local screen under the pointer (none when unknown).
PointerLocation pointer_location(Engine& engine);

// One request over a verified peer session with the access "Layout" to the record's address
// and services port; the session is closed afterwards.
std::expected<WireMessage, std::string> layout_session_request(Engine& engine,
                                                               const PeerInfo& record,
                                                               const WireMessage& request,
                                                               std::chrono::milliseconds time_out);

}  // namespace veldrune
