// The pure rules of desks: which computers count as present, the desk id, which computer is
// the desk administrator, and whether a site policy fetched from the network is followed.
//
// The administrator's identity key is pinned on first acceptance, as trusted computers are:
// the stored site policy's holder key. A heartbeat is the sender's own word, so announcing a
// site version proves nothing: the first administrator is followed once the user approves it
// (or trusted its computer by hand), and a computer that signs with another key than the pinned
// one does not become the administrator until the user approves it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "core/policy/site_policy.hpp"
#include "core/time.hpp"

namespace veldrune {

// A discovered computer counts as present while its last heartbeat is at most 10 s old; a
// stamp in the future counts as present.
inline constexpr Ticks kRecentTicks = 100'000'000;
bool is_recent(Ticks stamp, Ticks now);

// Empty when the desk has no other member; else the smallest lower-cased node id of the
// members and this computer.
std::string desk_id_of(const std::vector<std::string>& members, std::string_view own_node_id);

// The heartbeat comes from the administrator the stored policy names: its node id (ignoring
// case) and the identity key it announces.
bool is_pinned_administrator(const PeerInfo& peer, const SitePolicy& stored);

// Among the present computers that announce a site version above 0: the pinned administrator
// when it is there, else the one whose lower-cased node id sorts first.
std::optional<PeerInfo> pick_desk_administrator(const std::vector<PeerInfo>& peers, Ticks now,
                                                const std::optional<SitePolicy>& stored);

// What becomes of a site policy fetched from the administrator seen on the network (its
// signature and its holder already checked against the session). `holder_trusted`: the user
// trusted the computer with the policy's key by hand.
enum class FetchedPolicy : std::uint8_t {
  take,         // a newer version of the pinned administrator's, or a first one from a computer
                // the user trusted by hand
  keep_stored,  // the same administrator's version is not newer
  needs_user,   // a first administrator nobody vouched for, or another key than the pinned one
};
FetchedPolicy judge_fetched_policy(const std::optional<SitePolicy>& stored,
                                   const SitePolicy& fetched, bool holder_trusted);

// The node ids joined by ",", sorted, without repeats, cut at whole ids so the text stays
// within `max_units` UTF-16 units.
std::string joined_node_ids(std::vector<std::string> ids, std::size_t max_units);

}  // namespace veldrune
