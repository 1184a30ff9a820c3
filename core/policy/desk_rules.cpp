#include "core/policy/desk_rules.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace veldrune {

bool is_recent(Ticks stamp, Ticks now) {
  if (stamp >= now) return true;
  Ticks age = 0;
  // A stamp from so far back that the age does not fit is not recent either.
  return !__builtin_sub_overflow(now, stamp, &age) && age <= kRecentTicks;
}

std::string desk_id_of(const std::vector<std::string>& members, std::string_view own_node_id) {
  if (members.empty()) return {};
  std::string smallest = to_lower_text(own_node_id);
  for (const auto& member : members) smallest = std::min(smallest, to_lower_text(member));
  return smallest;
}

bool is_pinned_administrator(const PeerInfo& peer, const SitePolicy& stored) {
  return !stored.holder_key.empty() && peer.node_key == stored.holder_key &&
         eq_ignore_case(peer.node_id, stored.holder_id);
}

std::optional<PeerInfo> pick_desk_administrator(const std::vector<PeerInfo>& peers, Ticks now,
                                                const std::optional<SitePolicy>& stored) {
  const PeerInfo* best = nullptr;
  for (const PeerInfo& peer : peers) {
    if (peer.site_ver == 0 || !is_recent(peer.last_seen, now)) continue;
    if (stored && is_pinned_administrator(peer, *stored)) return peer;
    if (best == nullptr || to_lower_text(peer.node_id) < to_lower_text(best->node_id)) best = &peer;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

FetchedPolicy judge_fetched_policy(const std::optional<SitePolicy>& stored,
                                   const SitePolicy& fetched, bool holder_trusted) {
  if (!stored) return holder_trusted ? FetchedPolicy::take : FetchedPolicy::needs_user;
  if (stored->holder_key != fetched.holder_key) return FetchedPolicy::needs_user;
  // The same administrator under a new node id is still the same administrator.
  if (fetched.ver > stored->ver || !eq_ignore_case(stored->holder_id, fetched.holder_id)) {
    return FetchedPolicy::take;
  }
  return FetchedPolicy::keep_stored;
}

std::string joined_node_ids(std::vector<std::string> ids, std::size_t max_units) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out;
  for (const auto& id : ids) {
    std::size_t units = utf16_len(out) + (out.empty() ? 0 : 1) + utf16_len(id);
    if (id.empty() || units > max_units) continue;
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

}  // namespace veldrune
