// When this computer checks that another computer shows the same monitor: the one schedule of
// same-monitor checks, started from the heartbeats of computers that say they are on this
// computer's monitor, and what each outcome means for the next check and for trust. The check
// itself runs behind CoreServices (run_monitor_check).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "daemon/engine/state_sections.hpp"  // MonitorCheckNote

namespace veldrune {

class Engine;

inline constexpr const char* kCheckingTheMonitor = "Checking the monitor…";
inline constexpr const char* kFailedTheMonitorCheck = "Failed the monitor check";

struct MonitorCheckEntry {
  std::string status;  // shown in the state document; empty when nothing to say
  std::chrono::steady_clock::time_point created;
  std::optional<std::chrono::steady_clock::time_point> next_check;
  std::uint32_t mismatches = 0;
  bool running = false;
};

// Node id (upper-cased) -> entry, under one mutex held only for table updates.
struct MonitorCheckTable {
  std::mutex lock;
  std::map<std::string, MonitorCheckEntry> entries;  // guarded by lock
};

// From the heartbeat reaction: starts a check of this computer when it says it shows this
// computer's monitor and nothing says so already (trust by hand, a proof with its key, a
// monitor group set by hand), unless one runs, its next check is not due, a check runs on
// either side, or it was first seen less than 3 s ago (this node id sorts first) or 25 s ago.
void schedule_monitor_check(Engine& engine, const PeerInfo& record);

// Body of the check thread: runs the check and records the outcome.
void record_monitor_check(Engine& engine, const PeerInfo& record);

// The next heartbeat may start a check at once.
void forget_peer_check(Engine& engine, const std::string& node_id);

// The status texts for the state document.
std::vector<MonitorCheckNote> monitor_check_notes(Engine& engine);

}  // namespace veldrune
