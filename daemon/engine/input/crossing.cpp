#include "daemon/engine/input/crossing.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/input/hop_marks.hpp"
#include "core/layout/crossing_point.hpp"
#include "core/peers/peer_client.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "daemon/crash.hpp"
#include "daemon/engine/acceptance.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/find_pointer.hpp"
#include "daemon/engine/input/input_stream.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/input/screens.hpp"
#include "daemon/engine/input/shortcuts.hpp"
#include "daemon/engine/neighbours.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr auto kCrossInTimeout = 500ms;
constexpr auto kCrossOutTimeout = 2s;
constexpr auto kPingTimeout = 800ms;
constexpr auto kPingEvery = 500ms;
constexpr auto kCrossEndTimeout = 1s;
constexpr auto kOpenAheadTimeout = 2s;
constexpr auto kSilence = 3s;                  // a crossing partner that said nothing this long
constexpr Ticks kHeartbeatFresh = 30'000'001;  // ticks: a heartbeat older than 3 s
constexpr auto kShortcutDebounce = 400ms;
constexpr auto kRefusalMemory = 1s;
// While the controller's mouse keeps moving, the pointer is looked at no more often than this.
constexpr auto kWatchGap = 15ms;
constexpr auto kHomeWait = 250ms;
constexpr auto kSlowPass = 250ms;
constexpr std::uint16_t kDefaultInput = 54322;

// Numbers the crossings into this computer.
std::atomic<std::uint64_t> crossings{0};

constexpr const char* kCrossOk = "cross_ok";
constexpr const char* kCrossStay = "cross_stay";

bool is_this(Engine& engine, std::string_view node_id) {
  return eq_ignore_case(node_id, engine.layout->own_node_id());
}

bool heartbeat_fresh(const PeerInfo& peer) {
  return utc_now_ticks() - peer.last_seen < kHeartbeatFresh;
}

std::uint16_t input_port_of(const PeerInfo& peer) {
  return peer.input_port >= 1 && peer.input_port <= 65535
             ? static_cast<std::uint16_t>(peer.input_port)
             : kDefaultInput;
}

bool layout_includes_this(Engine& engine) {
  return engine.layout->read_layout(
      [&](const Layout& layout) { return layout_includes(layout, engine.layout->own_node_id()); });
}

void reset_capture(Engine& engine) {
  if (engine.platform.capture) engine.platform.capture->reset_crossing();
}

// ---- the kept sessions ----

LayoutSessions::Open session_opener(Engine& engine) {
  return [&engine](const SessionTarget& target, std::chrono::milliseconds timeout) {
    return open_peer_session(target.ip, target.port, *engine.identity, engine.layout->own_node_id(),
                             target.node_id, target.key, timeout, std::string("Layout"), timeout);
  };
}

std::optional<SessionTarget> session_target(const PeerInfo& peer) {
  if (!peer.address || peer.services_port < 1 || peer.services_port > 65535) return std::nullopt;
  return SessionTarget{peer.node_id, peer.node_key, peer.address->ip,
                       static_cast<std::uint16_t>(peer.services_port)};
}

// One request to the computer over its kept session: "not reachable" without an address and a
// services port in 1..65535.
std::expected<WireMessage, std::string> layout_request(Engine& engine, const PeerInfo& peer,
                                                       const WireMessage& request,
                                                       std::chrono::milliseconds timeout) {
  auto target = session_target(peer);
  if (!target) return std::unexpected("not reachable");
  return engine.layout->sessions.request(session_opener(engine), *target, request, timeout);
}

// As layout_request, to a discovered computer: "not on the network" when it is not.
std::expected<WireMessage, std::string> layout_request(Engine& engine, const std::string& node_id,
                                                       const WireMessage& request,
                                                       std::chrono::milliseconds timeout) {
  auto peer = find_peer(engine.peer_tables, node_id);
  if (!peer) return std::unexpected("not on the network");
  return layout_request(engine, *peer, request, timeout);
}

// Why the pointer may not be handed to that computer, as far as its heartbeat and the layout
// tell before asking it; empty when it may.
std::string cross_refusal(const Layout& layout, const PeerInfo& peer) {
  const std::string& name = peer.machine_name;
  if (!heartbeat_fresh(peer)) {
    return fmt::format("{} is not answering, so the pointer stays on this computer.", name);
  }
  if (peer.layout < 1) return fmt::format("{} needs a newer Veldrune for the screen layout.", name);
  if (!peer.no_cross.empty()) {
    return fmt::format("The pointer cannot cross to {}: {}", name, peer.no_cross);
  }
  if (!layout_key_matches(layout, peer.node_id, peer.node_key)) {
    return fmt::format(
        "{}'s identity is not the one in the screen layout, so the pointer stays on this computer.",
        name);
  }
  if (!session_target(peer) || !is_lan_address(peer.address->ip)) {
    return fmt::format("{} cannot be reached, so the pointer stays on this computer.", name);
  }
  return {};
}

// Keeps sessions open to the computers beside this one's screens, so that the pointer arriving
// at an edge costs one request, and closes those to computers that left the layout, changed
// key or stopped answering.
void keep_layout_sessions(Engine& engine, const Layout& layout) {
  LayoutSessions& sessions = engine.layout->sessions;
  sessions.close_unless([&](const std::string& node_id) {
    auto peer = find_peer(engine.peer_tables, node_id);
    return peer && layout_includes(layout, engine.layout->own_node_id()) &&
           cross_refusal(layout, *peer).empty();
  });
  if (!layout_includes(layout, engine.layout->own_node_id())) return;
  std::vector<std::string> beside;
  for (const CrossingSegment& s : current_geometry(engine, layout).segments) {
    if (!is_this(engine, s.from_node) || is_this(engine, s.to_node)) continue;
    if (std::ranges::none_of(beside, [&](const auto& id) { return eq_ignore_case(id, s.to_node); }))
      beside.push_back(s.to_node);
  }
  for (const std::string& node_id : beside) {
    auto peer = find_peer(engine.peer_tables, node_id);
    if (!peer || !cross_refusal(layout, *peer).empty()) continue;
    auto target = session_target(*peer);
    if (!target || !sessions.needs_session(*target, true)) continue;
    spawn_one_shot(engine.shared_from_this(), [target = *target](Engine& e) {
      e.layout->sessions.open_ahead(session_opener(e), target, kOpenAheadTimeout);
    });
  }
}

// ---- deciding a crossing ----

// Where an edge hit takes the pointer, and the layout that says so.
struct Crossing {
  Layout layout;
  CrossTarget target;
};

// Why an edge hit takes the pointer nowhere: the log line (none: nothing to say) and the key
// that keeps it from repeating; for a refusal, the computer not to ask again for a while.
struct NoCrossing {
  std::string throttle_key{};
  std::string line{};
  std::string refused_by{};
};

NoCrossing refused(const std::string& node_id, const std::string& sentence) {
  return {"refused:" + node_id, "[Screen layout] " + sentence, node_id};
}

NoCrossing skipped(std::uint8_t edge, std::int32_t x, std::int32_t y, const std::string& reason) {
  return {"cross-skipped:" + reason, fmt::format("[Screen layout] Edge {} at {},{}: no crossing "
                                                 "({}).",
                                                 unsigned{edge}, x, y, reason)};
}

void log_now_and_then(Engine& engine, const NoCrossing& no) {
  if (!no.line.empty() && engine.layout->log_throttle(no.throttle_key)) engine.log(no.line);
}

void remember_refusal(Engine& engine, const NoCrossing& no) {
  if (!no.refused_by.empty()) {
    engine.layout->refusal_memory.set(std::pair{no.refused_by, Steady::now()});
  }
}

// Remembers a refusal and logs why, now and then.
void conclude(Engine& engine, const NoCrossing& no) {
  remember_refusal(engine, no);
  log_now_and_then(engine, no);
}

// The same on the capture thread, which writes no file: the line goes to a task thread.
void conclude_off_capture(Engine& engine, NoCrossing no) {
  remember_refusal(engine, no);
  if (no.line.empty() || !engine.layout->log_throttle(no.throttle_key)) return;
  std::string line = std::move(no.line);
  if (!spawn_one_shot(engine.shared_from_this(), [line](Engine& e) { e.log(line); })) {
    engine.log(line);
  }
}

// The crossing an edge hit starts, as far as this computer can tell without asking; the
// caller holds the crossing gate's pass.
std::expected<Crossing, NoCrossing> crossing_at(Engine& engine, const std::string& screen_id,
                                                std::int32_t x, std::int32_t y, std::uint8_t edge) {
  LayoutState& state = *engine.layout;
  Layout layout = state.current_screen_layout();
  if (!layout_includes(layout, state.own_node_id()) || state.export_target.get() ||
      state.controller.get()) {
    return std::unexpected(skipped(edge, x, y, "not active, or already crossing"));
  }
  if (state.keep_local.load() || !state.unavailable_reason.get().empty()) {
    return std::unexpected(skipped(edge, x, y, "kept local, or this computer can't cross"));
  }
  ScreenGeometry geometry = current_geometry(engine, layout);
  auto target = cross_target(geometry, state.own_node_id(), screen_id, edge, x, y);
  if (!target) return std::unexpected(skipped(edge, x, y, "nothing on that side"));
  if (layout.options.no_cross_while_button && state.capture_state.get().buttons != 0) {
    return std::unexpected(NoCrossing{
        "button",
        "[Screen layout] The pointer stays on this computer while a mouse button is held."});
  }
  target = blind_target_check(engine, geometry.screens, *target);
  if (!target || is_this(engine, target->node_id)) return std::unexpected(NoCrossing{});
  bool asked_lately = state.refusal_memory.with([&](auto& memory) {
    if (memory && eq_ignore_case(memory->first, target->node_id) &&
        Steady::now() - memory->second < kRefusalMemory) {
      return true;
    }
    memory.reset();
    return false;
  });
  if (asked_lately) return std::unexpected(NoCrossing{});
  return Crossing{std::move(layout), *target};
}

// The `layout` member that names a crossing: {"crossing": n}. cross_ok carries the number the
// accepting computer gave the crossing, and cross_end names the crossing it ends, so that a
// cross_end arriving after the next cross_in does not end that one.
J crossing_number_json(std::uint64_t crossing) { return J::object().f("crossing", crossing); }

std::optional<std::uint64_t> read_crossing_number(const WireMessage& message) {
  if (!message.layout) return std::nullopt;
  const nlohmann::json value = message.layout->to_value();
  auto it = value.find("crossing");
  if (it == value.end() || !it->is_number_integer() || it->get<std::int64_t>() < 1) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(it->get<std::int64_t>());
}

WireMessage cross_in_request(const CrossTarget& target) {
  WireMessage request = WireMessage::create("cross_in");
  request.layout = crossing_point_json({target.screen_id, std::nullopt, target.x, target.y});
  return request;
}

// What the computer asked to take the pointer answered.
CrossResult cross_in_result(const PeerInfo& peer,
                            const std::expected<WireMessage, std::string>& reply) {
  CrossResult result;
  result.record = peer;
  if (!reply || reply->t != kCrossOk) {
    result.refusal = fmt::format("{} did not take the pointer ({}), so it stays on this computer.",
                                 peer.machine_name, reply ? reply->t : reply.error());
    return result;
  }
  result.accepted = true;
  result.machine_name = peer.machine_name;
  result.crossing = read_crossing_number(*reply);
  return result;
}

bool export_to(Engine& engine, const CrossResult& accepted,
               std::pair<std::int32_t, std::int32_t> back);

// Hands the keyboard and mouse over when the target took the pointer; a refusal is remembered
// for a while and logged. True when the pointer went.
bool apply_cross_in(Engine& engine, const CrossTarget& target, const CrossResult& result,
                    std::pair<std::int32_t, std::int32_t> back) {
  if (!result.accepted) {
    conclude(engine, refused(target.node_id, result.refusal));
    return false;
  }
  if (engine.platform.injection) engine.platform.injection->release_all();
  return export_to(engine, result, back);
}

// The computer to ask for a crossing, or the sentence it is refused with before asking.
std::expected<PeerInfo, std::string> askable(Engine& engine, const Layout& layout,
                                             const CrossTarget& target) {
  auto peer = find_peer(engine.peer_tables, target.node_id);
  if (!peer) {
    return std::unexpected(fmt::format(
        "{} is not on the network, so the pointer stays on this computer.", target.node_id));
  }
  if (std::string refusal = cross_refusal(layout, *peer); !refusal.empty()) {
    return std::unexpected(std::move(refusal));
  }
  return std::move(*peer);
}

// A crossing to ask for: where, and whom.
struct Ask {
  Crossing crossing;
  PeerInfo peer;
};

// Everything an edge hit's crossing attempt decides before asking, in its order; the caller
// holds the crossing gate's pass.
std::expected<Ask, NoCrossing> decide_crossing(Engine& engine, const std::string& screen_id,
                                               std::int32_t x, std::int32_t y, std::uint8_t edge) {
  auto crossing = crossing_at(engine, screen_id, x, y, edge);
  if (!crossing) return std::unexpected(std::move(crossing.error()));
  auto peer = askable(engine, crossing->layout, crossing->target);
  if (!peer) return std::unexpected(refused(crossing->target.node_id, peer.error()));
  return Ask{std::move(*crossing), std::move(*peer)};
}

std::expected<WireMessage, std::string> ask_cross_in(Engine& engine, const Ask& ask) {
  return layout_request(engine, ask.peer, cross_in_request(ask.crossing.target), kCrossInTimeout);
}

// No task thread could be made to go on with an edge hit: the capture reports the next one.
void give_up_without_thread(Engine& engine) {
  reset_capture(engine);
  engine.log("[Screen layout] failed to spawn thread");
}

// An edge hit's crossing, decided on the capture thread itself: the checks, then cross_in
// handed to the kept session's socket, so that the request leaves without waiting for another
// thread (without a kept session a task thread asks); a task thread waits for the answer and
// finishes. An edge hit that leads nowhere is concluded here, its line logged from a task
// thread.
void begin_crossing_here(Engine& engine, const CaptureEvent& event) {
  auto pass = engine.layout->crossing_lock.try_enter();
  if (!pass) {
    // Most often the crossing back here is just ending (its handler returns after its line):
    // a task thread tries again, and logs "busy" when the gate is still taken.
    bool spawned =
        spawn_one_shot(engine.shared_from_this(),
                       [screen = event.screen, x = event.x, y = event.y,
                        edge = event.side](Engine& e) { try_cross_edge(e, screen, x, y, edge); });
    if (!spawned) give_up_without_thread(engine);
    return;
  }
  auto ask = decide_crossing(engine, event.screen, event.x, event.y, event.side);
  if (!ask) {
    pass.reset();
    reset_capture(engine);
    conclude_off_capture(engine, std::move(ask.error()));
    return;
  }
  hop_marks::mark(hop_marks::Hop::kEdgeDecided);
  auto started = engine.layout->sessions.start(
      *session_target(ask->peer), cross_in_request(ask->crossing.target), kCrossInTimeout);
  if (started) hop_marks::mark(hop_marks::Hop::kRequestSent);
  struct Pending {
    CrossingGate::Pass pass;
    std::optional<LayoutSessions::Started> started;
    Ask ask;
    std::pair<std::int32_t, std::int32_t> back;
  };
  auto pending = std::make_shared<Pending>(std::move(*pass), std::move(started), std::move(*ask),
                                           return_point(event.side, event.x, event.y));
  bool spawned = spawn_one_shot(engine.shared_from_this(), [pending](Engine& e) {
    bool crossed;
    {
      Pending p = std::move(*pending);
      auto reply = p.started ? e.layout->sessions.finish(session_opener(e), std::move(*p.started))
                             : ask_cross_in(e, p.ask);
      hop_marks::mark(hop_marks::Hop::kAnswerRead);
      crossed =
          apply_cross_in(e, p.ask.crossing.target, cross_in_result(p.ask.peer, reply), p.back);
      if (crossed) hop_marks::mark(hop_marks::Hop::kExported);
    }
    if (!crossed) reset_capture(e);
  });
  if (spawned) return;
  // Nobody waits for the answer, so this computer keeps its keyboard and mouse; should the
  // other computer have taken the pointer, it lets go once no ping comes.
  if (pending->started) engine.layout->sessions.abandon(std::move(*pending->started));
  pending.reset();
  give_up_without_thread(engine);
}

// ---- the capture callback ----

void on_input_event(Engine& engine, const InputEvent& event) {
  confirm_trial_switch(engine, event);
  LayoutState& state = *engine.layout;
  switch (event.type) {
    case InputEvent::kButtonDown:
    case InputEvent::kButtonUp:
      if (event.button >= 1 && event.button <= 5) {
        state.capture_state.with([&](CaptureState& s) {
          const std::uint32_t bit = 1u << event.button;
          s.buttons = event.type == InputEvent::kButtonDown ? s.buttons | bit : s.buttons & ~bit;
        });
      }
      break;
    case InputEvent::kKeyDown: {
      if (std::uint8_t bit = modifier_bit(event.vk); bit != 0) {
        state.capture_state.with([&](CaptureState& s) { s.modifiers |= bit; });
        break;
      }
      if (!state.export_target.with([](auto& target) { return target.has_value(); })) break;
      const std::uint8_t modifiers = state.capture_state.get().modifiers;
      const auto chords = state.shortcut_table.get();
      if (!chords) break;
      auto chord = std::find_if(chords->begin(), chords->end(), [&](const KeyChord& c) {
        return c.modifiers == modifiers && c.key == event.vk;
      });
      if (chord == chords->end()) break;
      state.capture_state.with([&](CaptureState& s) {
        s.shortcut_key_held = true;
        s.shortcut_vk = event.vk;
      });
      const std::size_t index = chord->binding;
      auto action = state.bindings.with([&](const std::vector<HotkeyBinding>& b) {
        return index < b.size() ? std::optional(b[index].action) : std::nullopt;
      });
      if (action) state.last_shortcut_fired.set(std::pair{*action, Steady::now()});
      spawn_one_shot(engine.shared_from_this(), [index](Engine& e) { on_shortcut(e, index); });
      return;  // the key is not forwarded
    }
    case InputEvent::kKeyUp: {
      const std::uint8_t bit = modifier_bit(event.vk);
      bool swallowed = state.capture_state.with([&](CaptureState& s) {
        s.modifiers &= static_cast<std::uint8_t>(~bit);
        if (!s.shortcut_key_held || s.shortcut_vk != event.vk) return false;
        s.shortcut_key_held = false;
        return true;
      });
      if (swallowed) return;
      break;
    }
    default:
      break;
  }
  engine.input->queue_input_event(event);
}

void on_edge_hit(Engine& engine, const CaptureEvent& event) {
  const bool included = layout_includes_this(engine);
  const bool exporting = engine.layout->export_target.get().has_value();
  const bool controlled = engine.layout->controller.get().has_value();
  if (included && !exporting && !controlled) {
    begin_crossing_here(engine, event);
    return;
  }
  reset_capture(engine);
  if (included) {
    conclude_off_capture(engine,
                         {"edge-ignored",
                          fmt::format("[Screen layout] Edge {} ignored: {}.", unsigned{event.side},
                                      exporting ? "the pointer is already on another screen"
                                                : "another computer's pointer is here"),
                          {}});
  }
}

void on_shortcut_event(Engine& engine, std::uint64_t index) {
  auto action = engine.layout->bindings.with([&](const std::vector<HotkeyBinding>& b) {
    return index < b.size() ? std::optional(b[index].action) : std::nullopt;
  });
  if (action) {
    auto last = engine.layout->last_shortcut_fired.get();
    if (last && last->first == *action && Steady::now() - last->second < kShortcutDebounce) return;
  }
  spawn_one_shot(engine.shared_from_this(),
                 [index](Engine& e) { on_shortcut(e, static_cast<std::size_t>(index)); });
}

// ---- crossing requests ----

void start_cross_end(Engine& engine, const PeerInfo& peer, std::optional<std::uint64_t> crossing) {
  WireMessage request = WireMessage::create("cross_end");
  if (crossing) request.layout = crossing_number_json(*crossing);
  spawn_one_shot(engine.shared_from_this(), [peer, request](Engine& e) {
    (void)layout_request(e, peer, request, kCrossEndTimeout);
  });
}

// Hands this computer's keyboard and mouse to the target that accepted. False when the
// target has no address to send them to: the crossing is undone on both sides.
bool export_to(Engine& engine, const CrossResult& accepted,
               std::pair<std::int32_t, std::int32_t> back) {
  auto peer = find_peer(engine.peer_tables, accepted.record.node_id);
  if (!peer || !peer->address) {
    engine.log(fmt::format(
        "[Screen layout] {} has no address on the network, so the pointer stays on this "
        "computer.",
        accepted.machine_name));
    start_cross_end(engine, accepted.record, accepted.crossing);
    return false;
  }
  engine.layout->export_target.set(ExportTarget{peer->node_id, accepted.machine_name, Steady::now(),
                                                back.first, back.second, 0, accepted.crossing});
  engine.input->set_input_export(SocketAddress{peer->address->ip, input_port_of(*peer)});
  engine.layout->worker_wake.ring();  // it checks the other computer's answers from now on
  layout_event(engine, fmt::format("Pointer moved to {}'s screen.", accepted.machine_name));
  return true;
}

std::optional<CrossTarget> target_across(Engine& engine, const Layout& layout,
                                         std::string_view from, const std::string& screen,
                                         std::uint8_t edge, std::int32_t x, std::int32_t y) {
  ScreenGeometry geometry = current_geometry(engine, layout);
  auto target = cross_target(geometry, from, screen, edge, x, y);
  if (!target) return std::nullopt;
  return blind_target_check(engine, geometry.screens, *target);
}

// Ends being controlled when `ends` says so of the controller.
void release_controller_if(Engine& engine, const std::function<bool(const Controller&)>& ends,
                           const std::string& reason) {
  bool released = engine.layout->controller.with([&](std::optional<Controller>& c) {
    if (!c || !ends(*c)) return false;
    c.reset();
    return true;
  });
  if (!released) return;
  engine.layout->worker_wake.ring();  // the capture's edges come back
  engine.input->set_input_import(std::nullopt);
  if (engine.platform.injection) engine.platform.injection->release_all();
  if (engine.platform.capture) engine.platform.capture->hide_pointer_until_moved(true);
  layout_event(engine, reason);
}

// Ends being controlled when that crossing is still the one under way.
void release_crossing(Engine& engine, std::uint64_t crossing, const std::string& reason) {
  release_controller_if(
      engine, [&](const Controller& c) { return c.crossing == crossing; }, reason);
}

void send_cross_out(Engine& engine, const Controller& controller, const CrossingPoint& point) {
  WireMessage request = WireMessage::create("cross_out");
  request.layout = crossing_point_json(point);
  auto reply = layout_request(engine, controller.node_id, request, kCrossOutTimeout);
  if (reply && reply->t == kCrossOk) {
    // The controller may have crossed back in already, after its answer and before this line.
    release_crossing(engine, controller.crossing,
                     fmt::format("The pointer left this screen; {}'s keyboard and mouse went "
                                 "with it.",
                                 controller.machine_name));
  }
  engine.layout->pointer_watch.with([](PointerWatch& w) { w.cross_out_in_flight = false; });
  // Motion that came meanwhile was left waiting and nudged nobody: the worker takes it now.
  engine.layout->worker_wake.nudge();
}

void ping_controlled_peer(Engine& engine, const std::string& node_id) {
  const auto start = Steady::now();
  auto reply = layout_request(engine, node_id, WireMessage::create("cross_ping"), kPingTimeout);
  const bool slow = Steady::now() - start > kPingTimeout;
  std::optional<std::string> stopped;  // the take-back sentence, when it comes to that
  engine.layout->export_target.with([&](std::optional<ExportTarget>& target) {
    if (!target || !eq_ignore_case(target->node_id, node_id)) return;
    if (reply) {
      target->last_answer = Steady::now();
      target->missed_pings = 0;
      return;
    }
    bool timed_out = reply.error() == "connection timed out" || slow;
    if (timed_out && target->missed_pings == 0) {
      target->missed_pings = 1;
      return;
    }
    stopped = fmt::format(
        "{} stopped answering ({}), so the keyboard and mouse are back on this computer.",
        target->machine_name, reply.error());
  });
  if (stopped) take_back_input(engine, std::nullopt, *stopped, false);
  engine.wait_unless_stopping(start + kPingEvery - Steady::now());
  engine.layout->ping_in_flight = false;
}

// ---- the handlers ----

WireMessage handle_cross_in(Engine& engine, PeerSession& session, const WireMessage& request) {
  hop_marks::mark(hop_marks::Hop::kCrossInBegun);
  const std::string& sender = session.peer_id();
  auto point = request.layout ? read_crossing_point(request.layout->to_value()) : std::nullopt;
  if (!point) return WireMessage::error("bad request");
  bool placed = engine.layout->read_layout([&](const Layout& layout) {
    return layout_includes(layout, engine.layout->own_node_id()) &&
           layout_key_matches(layout, sender, session.peer_key());
  });
  if (!placed) return WireMessage::error("not in this computer's screen layout");
  // The keyboard and mouse come only from whom the input stream takes them (a placed computer
  // does), so that an accepted crossing is never one whose packets are dropped.
  if (!accepted_for_input(engine, sender, session.peer_key())) {
    return WireMessage::error("not a computer this one takes input from");
  }
  if (std::string reason = engine.layout->unavailable_reason.get(); !reason.empty()) {
    return WireMessage::error(reason);
  }
  if (!engine.crossing_settings.get().allow_remote_mouse) {
    return WireMessage::error("this computer does not accept another mouse");
  }
  auto pass = engine.layout->crossing_lock.try_enter();
  if (!pass) return WireMessage::error("busy");
  if (engine.layout->export_target.get()) {
    return WireMessage::error("this computer's own keyboard and mouse are on another screen");
  }
  auto peer = find_peer(engine.peer_tables, sender);
  if (!peer) return WireMessage::error("unknown computer");
  std::vector<ScreenInfo> screens = engine.layout->local_screens.get().first;
  std::erase_if(screens, [](const ScreenInfo& s) { return s.width < 1 || s.height < 1; });
  if (screens.empty()) return WireMessage::error("no screens");
  const ScreenInfo* screen = nullptr;
  for (const ScreenInfo& s : screens) {
    if (s.id == point->screen) screen = &s;
  }
  for (const ScreenInfo& s : screens) {
    if (screen == nullptr && rect_contains_px({s.x, s.y, s.width, s.height}, point->x, point->y)) {
      screen = &s;
    }
  }
  if (screen == nullptr) screen = &screens.front();
  const std::int32_t x =
      std::clamp<std::int64_t>(point->x, screen->x, std::int64_t{screen->x} + screen->width - 1);
  const std::int32_t y =
      std::clamp<std::int64_t>(point->y, screen->y, std::int64_t{screen->y} + screen->height - 1);
  if (!engine.platform.injection) return WireMessage::error("cannot inject here");
  engine.platform.injection->release_all();
  hop_marks::mark(hop_marks::Hop::kKeysReleased);
  if (!engine.platform.injection->place_pointer(x, y)) {
    return WireMessage::error("could not move the pointer here");
  }
  hop_marks::mark(hop_marks::Hop::kPointerPlaced);
  const std::uint64_t crossing = ++crossings;
  auto previous = engine.layout->controller.exchange(
      Controller{peer->node_id, peer->machine_name, Steady::now(), crossing});
  engine.layout->pointer_watch.set(PointerWatch{0, 0, true, false});
  engine.input->set_input_import(session.peer_address());
  engine.layout->worker_wake.ring();  // no edges for the capture while controlled
  if (engine.platform.capture) engine.platform.capture->hide_pointer_until_moved(false);
  if (engine.layout->read_layout([](const Layout& l) { return l.options.flash_on_cross; })) {
    flash_screen(engine, *screen);
  }
  if (previous && !eq_ignore_case(previous->node_id, peer->node_id)) {
    engine.log(fmt::format("[Screen layout] {} took over from {}.", peer->machine_name,
                           previous->machine_name));
  }
  layout_event(engine, fmt::format("{}'s keyboard and mouse are on this computer's screen now.",
                                   peer->machine_name));
  WireMessage ok = WireMessage::create(kCrossOk);
  ok.layout = crossing_number_json(crossing);
  return ok;
}

WireMessage handle_cross_out(Engine& engine, PeerSession& session, const WireMessage& request) {
  const std::string& sender = session.peer_id();
  auto point = request.layout ? read_crossing_point(request.layout->to_value()) : std::nullopt;
  if (!point || !point->edge) return WireMessage::error("bad request");
  auto pass = engine.layout->crossing_lock.enter_within(kCrossOutTimeout);
  if (!pass) return WireMessage::error("busy");
  auto current = engine.layout->export_target.get();
  if (!current || !eq_ignore_case(current->node_id, sender)) {
    return WireMessage::error("not crossing");
  }
  const Layout layout = engine.layout->current_screen_layout();
  if (layout.options.no_cross_while_button && engine.layout->capture_state.get().buttons != 0) {
    return WireMessage::create(kCrossStay);
  }
  auto target =
      target_across(engine, layout, sender, point->screen, *point->edge, point->x, point->y);
  if (!target) return WireMessage::create(kCrossStay);
  if (is_this(engine, target->node_id)) {
    take_back_input(engine, std::pair{target->x, target->y},
                    "Pointer is back on this computer's screen.", false);
    return WireMessage::create(kCrossOk);
  }
  if (eq_ignore_case(target->node_id, sender)) return WireMessage::create(kCrossStay);
  CrossResult result = send_cross_in(engine, layout, *target);
  if (!result.accepted) {
    if (engine.layout->log_throttle("refused:" + target->node_id)) {
      engine.log("[Screen layout] " + result.refusal);
    }
    return WireMessage::create(kCrossStay);
  }
  if (!export_to(engine, result, {current->return_x, current->return_y})) {
    return WireMessage::create(kCrossStay);
  }
  return WireMessage::create(kCrossOk);
}

WireMessage handle_cross_ping(Engine& engine, PeerSession& session) {
  bool ours = engine.layout->controller.with([&](std::optional<Controller>& c) {
    if (!c || !eq_ignore_case(c->node_id, session.peer_id())) return false;
    c->last_contact = Steady::now();
    return true;
  });
  return ours ? WireMessage::create(kCrossOk) : WireMessage::error("not crossing");
}

WireMessage handle_cross_end(Engine& engine, PeerSession& session, const WireMessage& request) {
  // Without a number (a computer that numbers none), whatever crossing the sender has here.
  const std::optional<std::uint64_t> crossing = read_crossing_number(request);
  auto c = engine.layout->controller.get();
  if (!c || !eq_ignore_case(c->node_id, session.peer_id())) return WireMessage::create(kCrossOk);
  release_controller_if(
      engine,
      [&](const Controller& now) {
        return eq_ignore_case(now.node_id, session.peer_id()) &&
               (!crossing || now.crossing == *crossing);
      },
      fmt::format("{}'s keyboard and mouse went back to it.", c->machine_name));
  return WireMessage::create(kCrossOk);
}

using Handler = WireMessage (*)(Engine&, PeerSession&, const WireMessage&);

HandlerRegistration registration(std::weak_ptr<Engine> weak, const char* name, Handler handler) {
  return {name, kAccessLayout,
          handle_with_engine(std::move(weak),
                             [handler](WireMessage& reply, Engine& engine, PeerSession& session,
                                       const WireMessage& request) {
                               // The session's thread places the arriving pointer: it is let
                               // in as soon as the next request wakes it.
                               prefer_short_slices();
                               reply = handler(engine, session, request);
                             })};
}

// ---- the worker ----

void watch_remote_pointer(Engine& engine) {
  auto controller = engine.layout->controller.get();
  if (!controller) return;
  auto motion = engine.layout->pointer_watch.with(
      [](PointerWatch& w) -> std::optional<std::pair<std::int32_t, std::int32_t>> {
        if (w.cross_out_in_flight) return std::nullopt;
        return std::pair{std::exchange(w.dx, 0), std::exchange(w.dy, 0)};
      });
  if (!motion || (motion->first == 0 && motion->second == 0)) return;
  auto at =
      engine.platform.injection ? engine.platform.injection->pointer_position() : std::nullopt;
  if (!at) return;
  auto edge = outer_edge(engine.layout->local_screens.get().first, at->first, at->second,
                         motion->first, motion->second);
  bool send = engine.layout->pointer_watch.with([&](PointerWatch& w) {
    if (!edge) {
      w.armed = true;
      return false;
    }
    if (!w.armed) return false;
    w.armed = false;
    w.cross_out_in_flight = true;
    return true;
  });
  if (!send) return;
  CrossingPoint point{edge->screen_id, edge->edge, at->first, at->second};
  spawn_one_shot(engine.shared_from_this(), [controller = *controller, point](Engine& e) {
    send_cross_out(e, controller, point);
  });
}

// Where the local pointer may leave, as the capture is told.
std::pair<bool, std::vector<CaptureEdge>> crossing_edges(Engine& engine) {
  const Layout layout = engine.layout->current_screen_layout();
  const std::string& own = engine.layout->own_node_id();
  if (layout_includes(layout, own)) {
    if (engine.layout->controller.get() || engine.layout->keep_local.load()) return {true, {}};
    return {true, capture_edges(current_geometry(engine, layout), own)};
  }
  auto screens = engine.layout->local_screens.get().first;
  bool sized = std::any_of(screens.begin(), screens.end(),
                           [](const ScreenInfo& s) { return s.width > 0 && s.height > 0; });
  if (sized) return {false, {}};
  bool versions = layout.version != 0 || engine.peer_tables.a->any_of([](const PeerInfo& p) {
    return p.layout_ver != 0;
  }) || engine.peer_tables.b->any_of([](const PeerInfo& p) { return p.layout_ver != 0; });
  return {versions, {}};
}

void slow_pass(Engine& engine) {
  refresh_local_screens(engine, false);
  if (engine.platform.capture && !engine.layout->export_target.get()) {
    auto edges = crossing_edges(engine);
    bool changed = engine.layout->crossing_edges_sent.with([&](auto& sent) {
      if (sent == edges) return false;
      sent = edges;
      return true;
    });
    if (changed) engine.platform.capture->set_crossing_edges(edges.first, edges.second);
  }
  PointerLocation at = pointer_location(engine);
  if (engine.layout->pointer_location.exchange(at) != at) schedule_state_write(engine);

  if (auto target = engine.layout->export_target.get()) {
    auto peer = find_peer(engine.peer_tables, target->node_id);
    bool alive = peer && heartbeat_fresh(*peer) && Steady::now() - target->last_answer <= kSilence;
    if (!alive) {
      take_back_input(engine, std::nullopt,
                      fmt::format("{} stopped answering, so the keyboard and mouse are back on "
                                  "this computer.",
                                  target->machine_name),
                      false);
    } else if (!engine.layout->ping_in_flight.exchange(true)) {
      spawn_one_shot(engine.shared_from_this(),
                     [node = target->node_id](Engine& e) { ping_controlled_peer(e, node); });
    }
  }
  if (auto c = engine.layout->controller.get(); c && Steady::now() - c->last_contact > kSilence) {
    release_controller(engine, c->node_id,
                       fmt::format("{} stopped answering, so its keyboard and mouse were let go "
                                   "here.",
                                   c->machine_name));
  }
  keep_layout_sessions(engine, engine.layout->current_screen_layout());
}

}  // namespace

void on_capture_event(const std::weak_ptr<Engine>& weak, const CaptureEvent& event) {
  auto engine = weak.lock();
  if (!engine) return;
  switch (event.kind) {
    case CaptureEvent::kInput:
      on_input_event(*engine, event.input);
      break;
    case CaptureEvent::kEdgeHit:
      on_edge_hit(*engine, event);
      break;
    case CaptureEvent::kShortcut:
      on_shortcut_event(*engine, event.index);
      break;
  }
}

void log_no_crossing(Engine& engine, std::uint8_t edge, std::int32_t x, std::int32_t y,
                     const std::string& reason) {
  log_now_and_then(engine, skipped(edge, x, y, reason));
}

void try_cross_edge(Engine& engine, const std::string& screen_id, std::int32_t x, std::int32_t y,
                    std::uint8_t edge) {
  bool crossed = false;
  {
    auto pass = engine.layout->crossing_lock.try_enter();
    if (!pass) {
      log_no_crossing(engine, edge, x, y, "busy");
    } else if (auto ask = decide_crossing(engine, screen_id, x, y, edge); !ask) {
      conclude(engine, ask.error());
    } else {
      CrossResult result = cross_in_result(ask->peer, ask_cross_in(engine, *ask));
      crossed = apply_cross_in(engine, ask->crossing.target, result, return_point(edge, x, y));
    }
  }
  if (!crossed) reset_capture(engine);
}

CrossResult send_cross_in(Engine& engine, const Layout& layout, const CrossTarget& target) {
  auto peer = askable(engine, layout, target);
  if (!peer) {
    CrossResult result;
    result.refusal = std::move(peer.error());
    return result;
  }
  return cross_in_result(*peer,
                         layout_request(engine, *peer, cross_in_request(target), kCrossInTimeout));
}

void take_back_input(Engine& engine, std::optional<std::pair<std::int32_t, std::int32_t>> point,
                     const std::string& reason, bool send_end) {
  auto old = engine.layout->export_target.exchange(std::nullopt);
  if (!old) return;
  engine.layout->worker_wake.ring();  // the pointer is here again, its edges the capture's
  engine.input->set_input_export(std::nullopt);
  if (engine.platform.injection) {
    auto [x, y] = point.value_or(std::pair{old->return_x, old->return_y});
    engine.platform.injection->place_pointer(x, y);
  }
  if (engine.layout->read_layout([](const Layout& l) { return l.options.flash_on_cross; })) {
    find_pointer_local(engine);
  }
  layout_event(engine, reason);
  if (send_end) {
    if (auto peer = find_peer(engine.peer_tables, old->node_id)) {
      start_cross_end(engine, *peer, old->crossing);
    }
  }
}

void release_controller(Engine& engine, const std::string& node_id, const std::string& reason) {
  release_controller_if(
      engine, [&](const Controller& c) { return eq_ignore_case(c.node_id, node_id); }, reason);
}

std::vector<HandlerRegistration> crossing_handlers(std::weak_ptr<Engine> engine) {
  return {
      registration(engine, "cross_in", handle_cross_in),
      registration(engine, "cross_out", handle_cross_out),
      registration(
          engine, "cross_ping",
          [](Engine& e, PeerSession& s, const WireMessage&) { return handle_cross_ping(e, s); }),
      registration(engine, "cross_end", handle_cross_end),
  };
}

void crossing_pass(Engine& engine, bool slow) {
  watch_remote_pointer(engine);
  if (slow) slow_pass(engine);
}

namespace {

// Whether the pointer can pass between this computer's own screens: nothing tells of that
// move but looking where the pointer is.
bool several_local_screens(Engine& engine) {
  auto screens = engine.layout->local_screens.get().first;
  return std::ranges::count_if(screens,
                               [](const ScreenInfo& s) { return s.width > 0 && s.height > 0; }) > 1;
}

// The worker's sleep before its next pass: a quarter second while this computer's keyboard and
// mouse are on another computer (whose answers it checks) or while the pointer can pass
// between local screens; while another computer's pointer is here, until that computer would
// have been silent too long; else `quiet`. Whatever else moves the pointer between the places
// the state shows, or changes the edges, wakes it at once: a new layout, a computer that
// appears, changes or leaves, a focus change, a crossing begun or ended, the keep-local
// shortcut; the controller's motion nudges it to look at the pointer.
std::chrono::nanoseconds worker_pace(Engine& engine, std::chrono::nanoseconds quiet) {
  if (engine.layout->export_target.get() || several_local_screens(engine)) return kHomeWait;
  if (auto c = engine.layout->controller.get()) {
    const auto silent = c->last_contact + kSilence + 1ms - Steady::now();
    return std::clamp<std::chrono::nanoseconds>(silent, 0ns, quiet);
  }
  return quiet;
}

// When the worker passes next: at the end of its sleep, or when it was woken; a nudge that
// comes sooner than kWatchGap after the last look waits for the gap to pass.
class WorkerClock {
 public:
  // Sleeps until the next pass is due; kClosed when the worker is to end.
  WakeSignal::Woken sleep(WakeSignal& wake, std::chrono::nanoseconds pace) {
    for (;;) {
      auto woken = wake.wait_until(std::min(Steady::now() + pace, gap_end_));
      if (woken != WakeSignal::Woken::kNudged || Steady::now() >= last_pass_ + kWatchGap) {
        return woken;
      }
      gap_end_ = last_pass_ + kWatchGap;
    }
  }

  // Whether the pass about to run is the slow one, and notes the pass.
  bool pass(WakeSignal::Woken woken) {
    const auto now = Steady::now();
    const bool slow =
        woken == WakeSignal::Woken::kRung || !last_slow_ || now - *last_slow_ >= kSlowPass;
    if (slow) last_slow_ = now;
    last_pass_ = now;
    gap_end_ = Steady::time_point::max();
    return slow;
  }

  bool started() const { return last_slow_.has_value(); }

 private:
  std::optional<Steady::time_point> last_slow_;
  Steady::time_point last_pass_{};
  Steady::time_point gap_end_ = Steady::time_point::max();  // a nudge waits for it
};

}  // namespace

void start_crossing_loop(const std::shared_ptr<Engine>& engine, std::chrono::nanoseconds quiet) {
  std::weak_ptr<Engine> weak = engine;
  auto wake = [layout = std::weak_ptr<LayoutState>(engine->layout)](const PeerInfo&) {
    if (auto strong = layout.lock()) strong->worker_wake.ring();
  };
  for (const auto& table : {engine->peer_tables.a, engine->peer_tables.b}) {
    if (!table) continue;
    table->on_added(wake);
    table->on_changed(wake);
    table->on_removed(wake);
  }
  try {
    engine->add_thread(std::thread([weak, quiet] {
      set_thread_name("veldrune-layout");
      install_thread_signal_stack();
      WorkerClock clock;
      for (;;) {
        auto strong = weak.lock();
        if (!strong || strong->stopping.load()) return;
        // The first pass tells the capture its edges as soon as before.
        auto pace =
            worker_pace(*strong, clock.started() ? quiet : std::chrono::nanoseconds(kHomeWait));
        auto woken = clock.sleep(strong->layout->worker_wake, pace);
        if (woken == WakeSignal::Woken::kClosed || strong->stopping.load()) return;
        crossing_pass(*strong, clock.pass(woken));
      }
    }));
  } catch (const std::system_error&) {
    engine->log("[Screen layout] failed to spawn thread");
  }
}

}  // namespace veldrune
