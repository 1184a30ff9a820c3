#include "daemon/engine/input/input_keys.hpp"

#include "daemon/engine/input/layout_state.hpp"

namespace veldrune {
namespace {

// Pair keys of computers whose key changed would otherwise pile up.
constexpr std::size_t kMaxPairKeys = 256;
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
// Proofs of addresses and desk membership change without a listener.
constexpr auto kAnswersLifetime = std::chrono::seconds(1);

}  // namespace

InputPeers::InputPeers(Context context) : context_(std::move(context)) {}

void InputPeers::peer_seen(const PeerInfo& record) {
  std::optional<IpAddress> ip;
  if (record.address) ip = record.address->ip.canonical();
  std::pair<std::string, std::optional<IpAddress>> now{record.node_key, ip};
  std::lock_guard lock(heard_mutex_);
  auto [it, added] = heard_.try_emplace(record.node_id, now);
  if (!added && it->second == now) return;
  it->second = std::move(now);
  changed();
}

void InputPeers::peer_gone(const PeerInfo& record) {
  std::lock_guard lock(heard_mutex_);
  heard_.erase(record.node_id);
  changed();
}

void InputPeers::set_acceptance(InputAcceptance acceptance) {
  {
    std::unique_lock lock(acceptance_mutex_);
    acceptance_ = std::move(acceptance);
  }
  changed();
}

InputAcceptance InputPeers::acceptance() const {
  std::shared_lock lock(acceptance_mutex_);
  return acceptance_;
}

bool InputPeers::desks_in_force() const {
  std::shared_lock lock(acceptance_mutex_);
  return acceptance_.desks_in_force && acceptance_.desks_in_force();
}

bool InputPeers::peer_accepted(std::string_view node_id, std::string_view key) const {
  std::shared_lock lock(acceptance_mutex_);
  return acceptance_.accepted && acceptance_.accepted(node_id, key);
}

void InputPeers::refresh_locked() {
  const std::uint64_t generation = generation_.load();
  const std::uint64_t layout = context_.layout->installs();
  const bool desks = desks_in_force();
  const auto now = std::chrono::steady_clock::now();
  if (answers_generation_ == generation && answers_layout_ == layout && answers_desks_ == desks &&
      now - answers_at_ < kAnswersLifetime) {
    return;
  }
  // Copied only to work the answers out again: every datagram of the stream asks, and a copy of
  // the rule's functions costs allocations.
  const InputAcceptance rule = acceptance();
  Answers fresh;
  auto add = [&](const PeerInfo& peer, bool group_table) {
    if (!peer.address || !rule.accepted_at || !rule.accepted_at(peer)) return;
    auto key = pair_key(peer.node_key);
    if (!key) return;
    IpAddress ip = peer.address->ip.canonical();
    fresh.keys[ip].push_back(*key);
    if (group_table) fresh.group.insert(ip);
  };
  if (context_.tables.a) {
    for (const PeerInfo& peer : context_.tables.a->discovered_peers()) add(peer, true);
  }
  if (context_.tables.b) {
    for (const PeerInfo& peer : context_.tables.b->discovered_peers()) add(peer, false);
  }
  answers_ = std::move(fresh);
  answers_generation_ = generation;
  answers_layout_ = layout;
  answers_desks_ = desks;
  answers_at_ = now;
}

std::vector<InputPairKey> InputPeers::keys_at(const IpAddress& ip) {
  std::lock_guard lock(answers_mutex_);
  refresh_locked();
  auto it = answers_.keys.find(ip.canonical());
  return it == answers_.keys.end() ? std::vector<InputPairKey>{} : it->second;
}

bool InputPeers::group_has(const IpAddress& ip) {
  std::lock_guard lock(answers_mutex_);
  refresh_locked();
  return answers_.group.contains(ip.canonical());
}

std::optional<InputPairKey> InputPeers::pair_key(const std::string& key_text) {
  {
    std::lock_guard lock(keys_mutex_);
    auto it = pair_keys_.find(key_text);
    if (it != pair_keys_.end()) return it->second;
  }
  // Derived outside the lock: ECDH takes a while and other threads may ask meanwhile.
  auto key = context_.identity ? input_pair_key(*context_.identity, key_text) : std::nullopt;
  if (!key) return std::nullopt;
  std::lock_guard lock(keys_mutex_);
  if (pair_keys_.size() >= kMaxPairKeys) pair_keys_.clear();
  pair_keys_.emplace(key_text, *key);
  return key;
}

bool InputPeers::may_log_refusal() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(refusal_mutex_);
  if (last_refusal_log_ && now - *last_refusal_log_ < kRefusalLogInterval) return false;
  last_refusal_log_ = now;
  return true;
}

}  // namespace veldrune
