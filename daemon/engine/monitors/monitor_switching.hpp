// Moving the keyboard and mouse to a computer together with the shared monitor's input, and
// following the monitor when someone switches it by its own buttons.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/discovery/heartbeat.hpp"

namespace veldrune {

class Engine;

// SwitchToPeer: the target is a node id or a machine name. Every outcome is a log line or a
// port notice; switches run one at a time.
void switch_to_peer(Engine& engine, const std::string& target);

// When the focus came here with an input to show: selects it, unless this computer wrote that
// very input less than 3 s ago.
void select_input_after_claim(Engine& engine, std::uint8_t code);
// The same on the thread "veldrune-monitor-select", in the order the claims came: a DDC/CI
// write takes 50 ms and seconds while the monitor's bus is busy, and the claims arrive on the
// discovery listener, which must not wait for it.
void queue_input_after_claim(Engine& engine, std::uint8_t code);

// One pass of the monitor input watch: a change of the monitor's input moves the focus to the
// computer on the new input.
void monitor_watch_pass(Engine& engine);

// A computer that appears while the monitor already shows its input gets the focus.
void peer_joined_on_input(Engine& engine, const PeerInfo& computer);

// Starts the monitor-port worker (the link every 10 s: it may wait on another computer), the
// monitor watch (every 1.5 s: its read waits for the monitor's bus, which a switch or a first
// capability probe can hold for seconds) and the selector of claimed inputs, each on a thread
// of its own so that none holds up the light periodic work.
void start_monitor_workers(const std::shared_ptr<Engine>& engine);
// The last of the three: "veldrune-monitor-select", which ends when the engine stops.
void start_claimed_input_selector(const std::shared_ptr<Engine>& engine);

}  // namespace veldrune
