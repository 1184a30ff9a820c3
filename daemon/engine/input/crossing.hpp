// The pointer crossing from one computer's screen to another's, and back. This computer is
// at home, controlling another computer (its keyboard and mouse drive that one's pointer: the
// export target) or controlled by another (the controller). The capture callback turns an
// edge hit into a crossing attempt on a task thread; cross_in asks the computer on the other
// side to take the pointer; the controlled computer watches the pointer the remote mouse
// moves and sends cross_out when it leaves through an outer edge; cross_ping keeps a crossing
// alive and cross_end ends it. The worker "veldrune-layout" drives pings, edge watching and
// time-outs.
//
// No lock is held across a network request: the crossing gate is a flag (see CrossingGate),
// and the capture thread only ever takes short member locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "core/layout/layout_geometry.hpp"
#include "core/peers/peer_services.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

class Engine;

// The capture's events: input events are matched against the shortcuts while the keyboard is
// away and handed to the input stream; edge hits start crossings; shortcut events run their
// action. Returns at once; never waits on the network.
void on_capture_event(const std::weak_ptr<Engine>& engine, const CaptureEvent& event);

// The crossing attempt an edge hit starts (on a task thread).
void try_cross_edge(Engine& engine, const std::string& screen_id, std::int32_t x, std::int32_t y,
                    std::uint8_t edge);

struct CrossResult {
  bool accepted = false;
  std::string machine_name;  // accepted
  std::string refusal;       // a sentence for the log
  PeerInfo record;           // the target as asked
  // The target's number for the crossing (accepted, when it gave one).
  std::optional<std::uint64_t> crossing;
};
// Asks the target computer to take the pointer at the target point (0.5 s at most).
CrossResult send_cross_in(Engine& engine, const Layout& layout, const CrossTarget& target);

void log_no_crossing(Engine& engine, std::uint8_t edge, std::int32_t x, std::int32_t y,
                     const std::string& reason);

// Ends controlling: the keyboard and mouse stay here again, the pointer goes to the point (or
// where it left), the reason becomes the layout event, and with send_cross_end the other
// computer is told.
void take_back_input(Engine& engine, std::optional<std::pair<std::int32_t, std::int32_t>> point,
                     const std::string& reason, bool send_cross_end);
// Ends being controlled by that computer (nothing when another one controls this one).
void release_controller(Engine& engine, const std::string& node_id, const std::string& reason);

// "cross_in", "cross_out", "cross_ping", "cross_end" (the Layout access).
std::vector<HandlerRegistration> crossing_handlers(std::weak_ptr<Engine> engine);

// Starts "veldrune-layout". It acts when woken (a new layout, a computer that appears, changes
// or leaves, a focus change, a crossing begun or ended, the controller's motion); between
// those it looks again after `quiet` (as often as the screens are read again), or a quarter
// second while this computer's keyboard and mouse are on another computer or the pointer can
// pass between local screens.
void start_crossing_loop(const std::shared_ptr<Engine>& engine,
                         std::chrono::nanoseconds quiet = std::chrono::seconds(3));
// One pass of the worker: edge watching while controlled, and at most every 0.25 s the slow
// pass. `slow` tells whether the slow pass is due.
void crossing_pass(Engine& engine, bool slow);

}  // namespace veldrune
