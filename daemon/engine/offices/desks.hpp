// Desks and the desk administrator: desk mode, which computers belong to this computer's
// desk, the computers waiting to join it, the site policy this computer follows (fetched,
// checked and stored) or signs (on the administrator), the peer requests between them, this
// computer's desk announcement and the `site` section of the state document.
//
// Everything another computer announces about itself is its own word. A site policy is
// followed only once the user approved its signer as the desk administrator
// (`desk_admin_approve`), or when the signer's key is that of a computer the user trusted by
// hand; until then it is shown (the state document's admin_change), not applied. The
// administrator's key is pinned with the first policy taken; one signing with another key waits
// for the user again. Desk membership that rests on a heartbeat alone (a person key) counts
// only for computers the user trusts.
//
// Admission by the administrator ("desk_admit") writes nothing into the trust store: the
// admitted computer is on this desk while the administrator's signed list names it with the key
// it announces and it announces this computer's monitor (admitted_to_desk). That makes it a
// desk member (desk_members, verified_desk_members, on_my_desk) and an accepted computer for
// what desk members share; it grants no Tools and no monitor relation.
//
// For input sharing: `desk_mode_cached` (the flag the maintenance loop keeps) and
// `verified_desk_members` (the desk's computers with the identity keys they are accepted with).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/peers/peer_services.hpp"
#include "core/policy/site_policy.hpp"
#include "core/time.hpp"
#include "daemon/engine/state_sections.hpp"

namespace veldrune {

class Engine;
struct CommandArgs;

// A site policy signed with another key than the administrator's this computer follows,
// kept until the user approves it or the computer leaves.
struct PendingAdministrator {
  SitePolicy policy;
  std::string machine_name;
};

struct DeskState {
  mutable std::mutex site_lock;
  bool site_read = false;          // guarded by site_lock: site-policy.json was read once
  std::optional<SitePolicy> site;  // guarded by site_lock
  std::atomic<std::uint64_t> site_changes{0};  // one more each time `site` is replaced
  mutable std::mutex pending_lock;
  std::optional<PendingAdministrator> pending;  // guarded by pending_lock
};

// A success message or an error text.
using DeskOutcome = std::expected<std::string, std::string>;

inline constexpr const char* kOnlyAdministrator =
    "Only the desk administrator's computer can do that.";
inline constexpr const char* kNotWaiting = "That computer isn't waiting to join this desk.";

std::filesystem::path site_policy_path(const std::filesystem::path& data_dir);

// ---- the site policy ----

// The stored site policy: read from site-policy.json on first use (kept only when its
// signature checks out), then what store_site_policy put there.
std::optional<SitePolicy> site_policy(Engine& engine);
// Writes the file (a failure is ignored), replaces the kept copy, schedules a state write.
void store_site_policy(Engine& engine, SitePolicy policy);

// The administrator's changes: the lock (none: keep it) and a desk name (id, name; an empty
// name removes it).
struct SiteChange {
  std::optional<bool> lock;
  std::optional<std::pair<std::string, std::string>> name;
};
// On the administrator's computer, or one without a stored policy (which becomes the
// administrator): changes, signs, stores and announces the policy.
DeskOutcome update_site_policy(Engine& engine, const SiteChange& change);

// One `site_setting` edit (args.id: the key, args.label: the value, args.monitor: "locked",
// "default", or anything else for "each computer decides"): the message for the user, or why
// the key cannot be set. Neither versions nor signs.
DeskOutcome apply_site_setting(SitePolicy& policy, const CommandArgs& args);
// The `site_setting` word: edits, signs, stores and announces, then applies it here.
DeskOutcome set_site_setting(Engine& engine, const CommandArgs& args);

// The larger of `now` and version + 1, never past the largest version.
std::int64_t next_site_version(std::int64_t version, Ticks now);

// ---- desk mode and the administrator ----

bool is_desk_administrator(Engine& engine);
// This computer is the administrator, or the administrator it follows (pinned key) was heard
// within 10 s announcing its site policy. A heartbeat of anybody else turns nothing on.
bool desk_mode_on(Engine& engine);
// The desk mode the maintenance loop last saw; cheap, for every packet.
bool desk_mode_cached(Engine& engine);
// The discovered computer acting as desk administrator (the pinned one when present).
std::optional<PeerInfo> find_desk_administrator(Engine& engine);
// The key this computer pins for the node id as its administrator's; empty for any other.
std::string pinned_administrator_key(Engine& engine, std::string_view node_id);

// ---- this computer's desk ----

bool desks_locked(Engine& engine);
// desk_person_key of the policy and person in force; empty unless desks follow the person.
std::string person_key(Engine& engine);
// The node ids of this desk: the computers of this monitor group, those placed with this one
// in the screen layout, and, when desks follow the person, the trusted computers signed in as
// the same person. This computer is not listed.
std::vector<std::string> desk_members(Engine& engine);
// The computers placed with this one when the screen layout places at least two and this one.
std::vector<std::string> placed_computers(Engine& engine);
// The computer whose screen-layout offer waits for the user, if any.
std::optional<DeskPeer> layout_offer_sender(Engine& engine);

struct VerifiedDeskMember {
  std::string node_id;
  std::string key;  // the identity key it is accepted with
  bool operator==(const VerifiedDeskMember&) const = default;
};
// The desk's computers that this computer accepts with the key they announce (trusted
// computers, or placed in the screen layout with that key): the ones that may drive this
// computer, get its input or its settings.
std::vector<VerifiedDeskMember> verified_desk_members(Engine& engine);

// Desks are in force, the administrator this computer follows lists the computer with this
// key in its signed membership, and the computer announces this computer's monitor.
bool admitted_to_desk(Engine& engine, std::string_view node_id, std::string_view key);

std::string desk_id(Engine& engine);
bool on_my_desk(Engine& engine, std::string_view node_id);
bool peer_allowed_by_desk(Engine& engine, const PeerInfo& peer);

std::vector<PeerInfo> waiting_desk_computers(Engine& engine);
std::vector<DeskPeer> desk_wait_list(Engine& engine);

// The user's own admission: trusts the waiting computer as on this monitor, set by hand.
// Refused while desks are locked (the administrator admits then).
DeskOutcome approve_desk_computer(Engine& engine, const std::string& node_id);
DeskOutcome decline_desk_computer(Engine& engine, const std::string& node_id);
// From the administrator: asks the target computer to admit `argument` ("desk_admit") or to
// leave its desk ("desk_leave").
DeskOutcome send_desk_request(Engine& engine, const std::string& kind, const std::string& target,
                              const std::string& argument);
// Follows the computer that asked to be the administrator with another key.
DeskOutcome approve_desk_administrator(Engine& engine, const std::string& node_id);

// ---- the network ----

// A verified session to a discovered computer (the key it announces), asking for the desk
// services; the settings push uses it too.
std::expected<std::unique_ptr<PeerSession>, std::string> open_desk_session(Engine& engine,
                                                                           const PeerInfo& peer);

// The maintenance loop's step: starts one fetch from the administrator seen on the network
// when it announces a version this computer does not hold.
void start_site_policy_fetch(Engine& engine);
// The fetch itself (a one-shot thread): checks, then takes, keeps or sets aside the policy.
void fetch_site_policy(const PeerInfo& admin, Engine& engine);

// Registers "site_policy", "desk_admit" and "desk_leave".
void register_desk_handlers(const std::shared_ptr<Engine>& engine);

// desk, site_ver, desk_wait and dir_user of this computer's heartbeat.
void fill_own_announcement(Engine& engine, PeerInfo& heartbeat);

// The `site` section's source.
SiteView site_view(Engine& engine);

}  // namespace veldrune
