#include "daemon/engine/acceptance.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/discovery/discovery.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/peers/peer_client.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/offices/desks.hpp"
#include "daemon/task_threads.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstRetry = 2s;
constexpr auto kLongestRetry = 30s;
constexpr auto kCheckTimeout = 5s;
constexpr std::size_t kMaxCheckStates = 256;

bool verified_desk_member(Engine& engine, std::string_view node_id, std::string_view key) {
  const auto members = verified_desk_members(engine);
  return std::any_of(members.begin(), members.end(), [&](const VerifiedDeskMember& member) {
    return eq_ignore_case(member.node_id, node_id) && member.key == key;
  });
}

// Sends to the record's address reach the computer that holds its key.
bool proven_where_heard(Engine& engine, const PeerInfo& record) {
  return record.address && engine.discovery &&
         engine.discovery->proven_at(record.node_id, record.node_key, record.address->ip);
}

}  // namespace

ComputerAcceptance computer_acceptance(Engine& engine, std::string_view node_id,
                                       std::string_view key) {
  ComputerAcceptance accepted;
  if (key.empty()) return accepted;
  if (engine.trust) accepted.user = peer_acceptance(*engine.trust, node_id, key);
  if (engine.layout) {
    const std::string& own = engine.layout->own_node_id();
    accepted.placed = engine.layout->read_layout([&](const Layout& layout) {
      return layout_includes(layout, own) && layout_key_matches(layout, node_id, key);
    });
  }
  accepted.desk = admitted_to_desk(engine, node_id, key);
  accepted.input = desk_mode_cached(engine) ? verified_desk_member(engine, node_id, key)
                                            : accepted.user.same_monitor || accepted.placed;
  return accepted;
}

bool is_accepted_computer(Engine& engine, std::string_view node_id, std::string_view key) {
  return computer_acceptance(engine, node_id, key).any();
}

bool accepted_at(Engine& engine, const PeerInfo& record) {
  return is_accepted_computer(engine, record.node_id, record.node_key) &&
         proven_where_heard(engine, record);
}

bool accepted_for_input(Engine& engine, std::string_view node_id, std::string_view key) {
  return computer_acceptance(engine, node_id, key).input;
}

bool accepted_for_input_at(Engine& engine, const PeerInfo& record) {
  return accepted_for_input(engine, record.node_id, record.node_key) &&
         proven_where_heard(engine, record);
}

bool node_accepted_for_input(Engine& engine, std::string_view node_id) {
  if (auto record = find_peer(engine.peer_tables, node_id)) {
    return accepted_for_input(engine, record->node_id, record->node_key);
  }
  if (desk_mode_cached(engine)) return false;
  if (engine.layout) {
    const std::string& own = engine.layout->own_node_id();
    const bool placed = engine.layout->read_layout([&](const Layout& layout) {
      const Placement* placement = layout_placement(layout, node_id);
      return layout_includes(layout, own) && placement && !placement->key.empty();
    });
    if (placed) return true;
  }
  if (!engine.trust) return false;
  auto entry = find_trusted(*engine.trust, node_id);
  return entry && acceptance_of(*entry, entry->key).same_monitor;
}

InputAcceptance input_acceptance(const std::weak_ptr<Engine>& engine) {
  return InputAcceptance{
      .desks_in_force =
          [engine] {
            auto strong = engine.lock();
            return strong && desk_mode_cached(*strong);
          },
      .accepted =
          [engine](std::string_view node_id, std::string_view key) {
            auto strong = engine.lock();
            return strong && accepted_for_input(*strong, node_id, key);
          },
      .accepted_at =
          [engine](const PeerInfo& record) {
            auto strong = engine.lock();
            return strong && accepted_for_input_at(*strong, record);
          },
  };
}

}  // namespace veldrune

namespace veldrune {

AddressChecks::State& AddressChecks::state_of(const std::string& at) {
  if (states_.size() >= kMaxCheckStates && !states_.contains(at)) {
    std::erase_if(states_, [](const auto& entry) { return !entry.second.running; });
  }
  return states_[at];
}

void AddressChecks::check(const std::shared_ptr<Engine>& engine, const PeerInfo& heartbeat) {
  if (!heartbeat.address || heartbeat.services_port < 1 || heartbeat.services_port > 65535) {
    return;
  }
  const IpAddress ip = heartbeat.address->ip.canonical();
  const std::string at = to_lower_text(heartbeat.node_id) + "|" + ip.to_string();
  {
    std::lock_guard lock(lock_);
    State& state = state_of(at);
    if (state.running || Steady::now() < state.next) return;
    state.running = true;
  }
  std::weak_ptr<Engine> weak = engine;
  const bool started = run_on_task_thread([weak, self = shared_from_this(), at, ip,
                                           node_id = heartbeat.node_id, key = heartbeat.node_key,
                                           port = static_cast<std::uint16_t>(
                                               heartbeat.services_port)] {
    auto strong = weak.lock();
    if (!strong || !strong->identity) return self->finished(at, false);
    auto proven = prove_peer_identity(ip, port, *strong->identity, own_node_id(*strong->config),
                                      node_id, key, kCheckTimeout);
    if (proven) strong->discovery->address_proven(node_id, key, ip);
    self->finished(at, proven.has_value());
    if (proven) return;
    if (auto line = self->failure_lines_.admit(fmt::format(
            "[Discovery] {} did not prove its identity key at {} ({}); nothing goes there until "
            "it does.",
            loggable_text(node_id), ip.to_string(), loggable_text(proven.error())))) {
      strong->log(*line);
    }
  });
  if (!started) finished(at, false);
}

void AddressChecks::finished(const std::string& at, bool passed) {
  std::lock_guard lock(lock_);
  auto it = states_.find(at);
  if (it == states_.end()) return;
  if (passed) {
    // A computer back after a silence is checked at once.
    states_.erase(it);
    return;
  }
  State& state = it->second;
  state.running = false;
  state.failures = std::min(state.failures + 1, 8);
  state.next = Steady::now() +
               std::min<Steady::duration>(kLongestRetry, kFirstRetry * (1 << (state.failures - 1)));
}

}  // namespace veldrune
