#include "daemon/engine/monitors/monitor_checks.hpp"

#include <fmt/format.h>

#include <shared_mutex>

#include "core/files.hpp"  // env_var
#include "core/peers/trust.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "daemon/engine/core_services.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/sharing/monitor_check.hpp"  // the outcomes

namespace veldrune {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstMismatchRetry = 120s;
constexpr auto kFailedRetry = 21600s;
constexpr auto kInconclusiveRetry = 1800s;

// Of two computers that meet, the one whose node id sorts first checks first; the other waits
// long enough to find the first one's session open.
std::chrono::seconds start_delay(const std::string& own, const std::string& other) {
  return less_utf16(own, other) ? 3s : 25s;
}

// The scripted test platform may shorten the wait before a mismatch is checked again, so a
// test sees the second mismatch without waiting two minutes.
std::chrono::milliseconds first_mismatch_retry(const Engine& engine) {
  if (engine.test_platform) {
    auto text = env_var("VELDRUNE_TEST_MISMATCH_RETRY_MS");
    if (auto ms = text ? parse_decimal<std::uint32_t>(*text) : std::nullopt) {
      return std::chrono::milliseconds(*ms);
    }
  }
  return kFirstMismatchRetry;
}

}  // namespace

void schedule_monitor_check(Engine& engine, const PeerInfo& record) {
  auto services = engine.core_services();
  if (!services->monitor_check_available()) return;
  std::string own_id;
  {
    std::shared_lock lock(engine.config->lock);
    const Config& config = engine.config->value;
    if (!is_own_monitor_key(config, record.monitor_group_key)) return;
    if (!is_blank(config.MonitorGroupOverride)) return;
    own_id = config.NodeId;
  }
  if (auto entry = find_trusted(*engine.trust, record.node_id)) {
    if (entry->same_monitor) return;
    if (entry->key == record.node_key && entry->proven_utc) return;
  }
  const auto now = Steady::now();
  bool start = false;
  {
    std::lock_guard lock(engine.monitor_checks->lock);
    auto [it, made] = engine.monitor_checks->entries.try_emplace(to_upper_utf16(record.node_id));
    MonitorCheckEntry& entry = it->second;
    if (made) entry.created = now;
    bool waiting = entry.running || (entry.next_check && *entry.next_check > now) ||
                   now - entry.created < start_delay(own_id, record.node_id);
    if (!waiting && !services->monitor_check_running()) {
      entry.running = true;
      entry.status = kCheckingTheMonitor;
      start = true;
    }
  }
  if (!start) return;
  schedule_state_write(engine);
  spawn_one_shot(engine.shared_from_this(),
                 [record](Engine& e) { record_monitor_check(e, record); });
}

void record_monitor_check(Engine& engine, const PeerInfo& record) {
  const std::uint8_t outcome = engine.core_services()->run_monitor_check(record);
  const auto now = Steady::now();
  enum class Write { nothing, proof, failure } write = Write::nothing;
  {
    std::lock_guard lock(engine.monitor_checks->lock);
    auto it = engine.monitor_checks->entries.find(to_upper_utf16(record.node_id));
    if (it == engine.monitor_checks->entries.end()) return;  // forgotten meanwhile
    MonitorCheckEntry& entry = it->second;
    entry.running = false;
    if (outcome == kCheckFollowed) {
      entry.mismatches = 0;
      entry.status.clear();
      write = Write::proof;
    } else if (outcome == kCheckDidNotFollow && entry.mismatches == 0) {
      entry.mismatches = 1;
      entry.status = kCheckingTheMonitor;
      entry.next_check = now + first_mismatch_retry(engine);
    } else if (outcome == kCheckDidNotFollow) {
      ++entry.mismatches;
      entry.status = kFailedTheMonitorCheck;
      entry.next_check = now + kFailedRetry;
      write = Write::failure;
    } else {
      entry.status.clear();
      entry.next_check = now + kInconclusiveRetry;
    }
  }
  if (write == Write::proof) {
    accept_monitor_proof(*engine.trust, record.node_id, record.machine_name, record.node_key,
                         record.monitor_group_key);
    engine.log(fmt::format("[MonitorCheck] {} is on this monitor (confirmed over DDC/CI).",
                           record.machine_name));
  } else if (write == Write::failure) {
    record_monitor_proof(*engine.trust, record.node_id, record.machine_name, record.node_key,
                         record.monitor_group_key, false);
    engine.log(fmt::format("[MonitorCheck] {} claims this monitor but is on a different one.",
                           record.machine_name));
  }
  schedule_state_write(engine);
}

void forget_peer_check(Engine& engine, const std::string& node_id) {
  {
    std::lock_guard lock(engine.monitor_checks->lock);
    engine.monitor_checks->entries.erase(to_upper_utf16(node_id));
  }
  schedule_state_write(engine);
}

std::vector<MonitorCheckNote> monitor_check_notes(Engine& engine) {
  std::vector<MonitorCheckNote> notes;
  std::lock_guard lock(engine.monitor_checks->lock);
  for (const auto& [node_id, entry] : engine.monitor_checks->entries) {
    if (!entry.status.empty()) notes.push_back({node_id, entry.status});
  }
  return notes;
}

}  // namespace veldrune
