#include "daemon/engine/offices/desks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/discovery/discovery.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/trust.hpp"
#include "core/policy/desk_rules.hpp"
#include "core/policy/directory.hpp"
#include "core/policy/machine_policy.hpp"
#include "core/text.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/commands.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/layout_offers.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/offices/policy.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectTimeout = 5s;
constexpr std::chrono::milliseconds kDeskRequestTimeout = 15s;
constexpr std::chrono::milliseconds kFetchTimeout = 10s;
constexpr std::size_t kDeskUnits = 128;
constexpr std::size_t kDeskWaitUnits = 1024;
constexpr std::size_t kDirUserUnits = 256;

bool contains_id(const std::vector<std::string>& ids, std::string_view id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& x) { return eq_ignore_case(x, id); });
}

std::optional<SitePolicy> read_stored_site_policy(const fs::path& data_dir) {
  auto bytes = read_file(site_policy_path(data_dir));
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(decode_text(*bytes));
  if (!parsed) return std::nullopt;
  auto policy = read_site_policy(*parsed);
  if (!policy || !check_site_policy(*policy)) return std::nullopt;
  return policy;
}

std::vector<PeerInfo> recent_peers(Engine& engine, Ticks now) {
  std::vector<PeerInfo> out;
  for (PeerInfo& peer : all_peers(engine.peer_tables)) {
    if (is_recent(peer.last_seen, now)) out.push_back(std::move(peer));
  }
  return out;
}

std::optional<PendingAdministrator> pending_administrator(Engine& engine) {
  std::lock_guard lock(engine.desks->pending_lock);
  return engine.desks->pending;
}

// The edit every administration command shares: start from this computer's own policy (or a
// new one), change it, step the version, sign, store and announce.
DeskOutcome edit_own_site_policy(
    Engine& engine,
    const std::function<std::expected<std::string, std::string>(SitePolicy&)>& change) {
  std::optional<SitePolicy> stored = site_policy(engine);
  const std::string own = own_node_id(*engine.config);
  if (stored && !eq_ignore_case(stored->holder_id, own)) return std::unexpected(kOnlyAdministrator);
  SitePolicy policy;
  if (stored) {
    policy = std::move(*stored);
  } else {
    policy.holder_id = own;
  }
  auto message = change(policy);
  if (!message) return message;
  policy.ver = next_site_version(policy.ver, utc_now_ticks());
  store_site_policy(engine, sign_site_policy(std::move(policy), *engine.identity));
  announce_now(engine);
  return message;
}

// The administrator's signed policy lists the computer among those it admitted, with this key.
bool listed_by_administrator(const std::optional<SitePolicy>& site, std::string_view node_id,
                             std::string_view key) {
  if (!site || key.empty() || !check_site_members(*site)) return false;
  auto it = site->members.find(to_lower_text(node_id));
  return it != site->members.end() && it->second == key;
}
bool listed_by_administrator(const std::optional<SitePolicy>& site, const PeerInfo& peer) {
  return listed_by_administrator(site, peer.node_id, peer.node_key);
}

// What admission to this desk is judged by: the administrator's signed list, and the monitor
// group this computer announces (an admitted computer joined the desk of that monitor).
struct DeskAdmission {
  std::optional<SitePolicy> site;
  OwnMonitor own;
  bool admits(const PeerInfo& peer) const {
    return listed_by_administrator(site, peer) && is_own_monitor_key(own, peer.monitor_group_key);
  }
};
DeskAdmission desk_admission(Engine& engine) {
  DeskAdmission admission{site_policy(engine), {}};
  std::shared_lock lock(engine.config->lock);
  admission.own = own_monitor_of(engine.config->value);
  return admission;
}

// The user trusted the computer holding this key by hand: tools allowed, or set on this
// monitor. A monitor check proves a monitor, not who may administer this computer.
bool trusted_by_hand(Engine& engine, std::string_view node_id, std::string_view key) {
  auto entry = find_trusted(*engine.trust, node_id);
  return entry && !key.empty() && entry->key == key && (entry->allow_tools || entry->same_monitor);
}

// Records in the signed policy that the administrator admitted the computer (with the key
// it announces) or took it off its desk; unchanged lists are not signed again.
void record_membership(Engine& engine, const std::string& node_id, bool admitted) {
  std::string key;
  if (admitted && eq_ignore_case(node_id, own_node_id(*engine.config))) {
    key = engine.identity->public_key_text();  // the administrator on a desk of its own
  } else if (admitted) {
    auto peer = find_peer(engine.peer_tables, node_id);
    if (!peer || peer->node_key.empty()) return;
    key = peer->node_key;
  }
  const std::string id = to_lower_text(node_id);
  std::optional<std::string> listed;
  if (auto site = site_policy(engine)) {
    if (auto it = site->members.find(id); it != site->members.end()) listed = it->second;
  }
  if (admitted ? listed == key : !listed) return;
  (void)edit_own_site_policy(engine, [&](SitePolicy& policy) -> DeskOutcome {
    if (admitted) {
      policy.members[id] = key;
    } else {
      policy.members.erase(id);
    }
    return "";
  });
}

std::optional<PeerInfo> waiting_computer(Engine& engine, std::string_view node_id) {
  for (PeerInfo& peer : waiting_desk_computers(engine)) {
    if (eq_ignore_case(peer.node_id, node_id)) return std::move(peer);
  }
  return std::nullopt;
}

// The request comes from the administrator this computer follows: the holder of its stored,
// signed policy, with the key that policy names.
bool from_administrator(Engine& engine, const PeerSession& session) {
  auto site = site_policy(engine);
  return site && check_site_policy(*site) && eq_ignore_case(site->holder_id, session.peer_id()) &&
         site->holder_key == session.peer_key();
}

void handle_site_policy(WireMessage& reply, Engine& engine, PeerSession&, const WireMessage&) {
  auto site = site_policy(engine);
  if (!site || !is_desk_administrator(engine)) {
    reply = WireMessage::error("no site policy here");
    return;
  }
  reply = WireMessage::create("site_policy");
  reply.layout = site_policy_json(*site);
}

void handle_desk_admission(WireMessage& reply, Engine& engine, PeerSession& session,
                           const WireMessage& request) {
  if (!from_administrator(engine, session)) {
    reply = WireMessage::error("only the administrator can do that");
    return;
  }
  DeskOutcome outcome = "";
  if (request.t == "desk_admit") {
    const std::string id = request.id.value_or("");
    auto sender = layout_offer_sender(engine);
    if (auto waiting = waiting_computer(engine, id)) {
      // Nothing is written here: the computer is on this desk once the administrator's signed
      // list names it, which the administrator sends with its next policy.
      engine.log(
          fmt::format("[Desks] The administrator admits {} to this desk.", waiting->machine_name));
    } else if (sender && eq_ignore_case(sender->node_id, id)) {
      outcome = accept_layout_offer(engine, true);
    } else {
      outcome = std::unexpected(kNotWaiting);
    }
  } else {
    engine.log("[Desks] The administrator took this computer off its desk.");
    clear_screen_layout(engine);
  }
  schedule_state_write(engine);
  reply = outcome ? WireMessage::create("ok") : WireMessage::error(outcome.error());
}

// Sets the fetched policy aside for the user and says so once per key and version.
void hold_for_approval(Engine& engine, const SitePolicy& policy, const std::string& machine_name) {
  const bool first = !site_policy(engine);
  {
    std::lock_guard lock(engine.desks->pending_lock);
    auto& pending = engine.desks->pending;
    if (pending && pending->policy.holder_key == policy.holder_key &&
        pending->policy.ver >= policy.ver) {
      return;
    }
    bool known = pending && pending->policy.holder_key == policy.holder_key;
    pending = PendingAdministrator{policy, machine_name};
    if (known) {
      schedule_state_write(engine);
      return;
    }
  }
  if (first) {
    engine.log(fmt::format(
        "[Desks] {} offers to be the desk administrator; its site policy is not followed unless "
        "you approve it.",
        machine_name));
  } else {
    engine.log(fmt::format(
        "[Desks] {} signs a site policy with another key than your desk administrator; it is not "
        "followed unless you approve it.",
        machine_name));
  }
  schedule_state_write(engine);
}

// The computer that asked to be the administrator is gone: its request goes with it.
void forget_departed_candidate(Engine& engine, const std::vector<PeerInfo>& present) {
  std::lock_guard lock(engine.desks->pending_lock);
  auto& pending = engine.desks->pending;
  if (!pending) return;
  bool there = std::any_of(present.begin(), present.end(), [&](const PeerInfo& p) {
    return is_pinned_administrator(p, pending->policy);
  });
  if (!there) pending.reset();
}

}  // namespace

fs::path site_policy_path(const fs::path& data_dir) { return data_dir / "site-policy.json"; }

std::expected<std::unique_ptr<PeerSession>, std::string> open_desk_session(Engine& engine,
                                                                           const PeerInfo& peer) {
  if (!peer.address || peer.services_port <= 0 || peer.services_port > 65535) {
    return std::unexpected("it announces no services");
  }
  return open_peer_session(peer.address->ip, static_cast<std::uint16_t>(peer.services_port),
                           *engine.identity, own_node_id(*engine.config), peer.node_id,
                           peer.node_key, kConnectTimeout, std::string("Desk"));
}

std::optional<SitePolicy> site_policy(Engine& engine) {
  std::lock_guard lock(engine.desks->site_lock);
  if (!engine.desks->site_read) {
    engine.desks->site_read = true;
    engine.desks->site = read_stored_site_policy(engine.paths.data_dir);
  }
  return engine.desks->site;
}

void store_site_policy(Engine& engine, SitePolicy policy) {
  // A failed write leaves the policy in force in memory until the engine stops.
  (void)write_file_atomic(site_policy_path(engine.paths.data_dir),
                          json_to_pretty_text(site_policy_json(policy)));
  {
    std::lock_guard lock(engine.desks->site_lock);
    engine.desks->site_read = true;
    engine.desks->site = std::move(policy);
    ++engine.desks->site_changes;
  }
  schedule_state_write(engine);
}

std::int64_t next_site_version(std::int64_t version, Ticks now) {
  if (version == std::numeric_limits<std::int64_t>::max()) return version;
  return std::max<std::int64_t>(now, version + 1);
}

DeskOutcome update_site_policy(Engine& engine, const SiteChange& change) {
  return edit_own_site_policy(engine, [&](SitePolicy& policy) -> DeskOutcome {
    if (change.lock) policy.locked = *change.lock;
    if (change.name) {
      std::string id = to_lower_text(change.name->first);
      std::string name = site_desk_name(change.name->second);
      if (name.empty()) {
        policy.names.erase(id);
      } else {
        policy.names[id] = std::move(name);
      }
    }
    return policy.locked ? "Desks are locked: you decide which computers join one."
                         : "People can add their own computers to their desks.";
  });
}

DeskOutcome apply_site_setting(SitePolicy& policy, const CommandArgs& args) {
  const std::string key = args.id.value_or("");
  const LockableSetting* row = find_lockable_setting(key);
  if (row == nullptr) return std::unexpected("That isn't a setting the administrator can set.");
  const std::string spelled = ascii_lower(trim_view(args.label.value_or("")));
  const bool value = spelled == "true" || spelled == "1" || spelled == "on" || spelled == "yes";
  const std::string mode = args.monitor.value_or("none");
  if (mode != "locked" && mode != "default") {
    policy.settings.erase(key);
    return fmt::format("{}: each computer decides.", row->label);
  }
  const bool locked = mode == "locked";
  policy.settings[key] = SiteSetting{value ? "true" : "false", locked};
  return fmt::format("{}: {} on every computer{}.", row->label, value ? "on" : "off",
                     locked ? ", locked" : " to start with");
}

DeskOutcome set_site_setting(Engine& engine, const CommandArgs& args) {
  DeskOutcome outcome = edit_own_site_policy(
      engine, [&](SitePolicy& policy) { return apply_site_setting(policy, args); });
  // The new value holds here at once, as on the computers that fetch it.
  if (outcome) reload_and_apply_config(engine);
  return outcome;
}

bool is_desk_administrator(Engine& engine) {
  auto site = site_policy(engine);
  return site && eq_ignore_case(site->holder_id, own_node_id(*engine.config));
}

bool desk_mode_on(Engine& engine) {
  auto site = site_policy(engine);
  if (!site) return false;
  if (eq_ignore_case(site->holder_id, own_node_id(*engine.config))) return true;
  const Ticks now = utc_now_ticks();
  for (const PeerInfo& peer : all_peers(engine.peer_tables)) {
    if (peer.site_ver > 0 && is_recent(peer.last_seen, now) &&
        is_pinned_administrator(peer, *site)) {
      return true;
    }
  }
  return false;
}

bool desk_mode_cached(Engine& engine) { return engine.maintenance.desk_mode.load(); }

std::optional<PeerInfo> find_desk_administrator(Engine& engine) {
  return pick_desk_administrator(all_peers(engine.peer_tables), utc_now_ticks(),
                                 site_policy(engine));
}

std::string pinned_administrator_key(Engine& engine, std::string_view node_id) {
  auto site = site_policy(engine);
  if (!site || !eq_ignore_case(site->holder_id, node_id)) return {};
  return site->holder_key;
}

bool desks_locked(Engine& engine) {
  if (!desk_mode_on(engine)) return false;
  auto site = site_policy(engine);
  return site && site->locked && !eq_ignore_case(site->holder_id, own_node_id(*engine.config));
}

std::string person_key(Engine& engine) {
  return desk_person_key(current_machine_policy(engine), current_directory_identity(engine));
}

std::vector<std::string> desk_members(Engine& engine) {
  const std::string own = own_node_id(*engine.config);
  std::vector<std::string> members;
  auto add = [&](const std::string& id) {
    if (!eq_ignore_case(id, own) && !contains_id(members, id)) members.push_back(id);
  };
  for (const PeerInfo& peer : engine.peer_tables.a->discovered_peers()) add(peer.node_id);
  for (const std::string& id : placed_computers(engine)) add(id);
  const std::string person = person_key(engine);
  const bool desks = desk_mode_cached(engine);
  if (!desks && person.empty()) return members;
  const std::vector<PeerInfo> recent = recent_peers(engine, utc_now_ticks());
  const DeskAdmission admission = desk_admission(engine);
  if (desks) {
    for (const PeerInfo& peer : recent) {
      if (admission.admits(peer)) add(peer.node_id);
    }
  }
  if (!person.empty()) {
    // Anyone can announce a person key: only computers the user trusts, or that the
    // administrator admitted with that key, count by it.
    for (const PeerInfo& peer : recent) {
      if (peer.dir_user.empty() || !group_names_match(peer.dir_user, person)) continue;
      if (is_accepted_peer(*engine.trust, peer.node_id, peer.node_key) ||
          listed_by_administrator(admission.site, peer)) {
        add(peer.node_id);
      }
    }
  }
  return members;
}

std::vector<std::string> placed_computers(Engine& engine) {
  if (!engine.layout) return {};
  return engine.layout->read_layout([&](const Layout& layout) {
    std::vector<std::string> nodes;
    const std::string& own = engine.layout->own_node_id();
    if (!layout_includes(layout, own)) return nodes;
    for (const auto& [node_id, placement] : layout.placements) {
      if (!eq_ignore_case(node_id, own)) nodes.push_back(node_id);
    }
    return nodes;
  });
}

std::optional<DeskPeer> layout_offer_sender(Engine& engine) {
  if (!engine.layout) return std::nullopt;
  return engine.layout->pending_offer.with([](const std::optional<LayoutOffer>& offer) {
    return offer ? std::optional(DeskPeer{offer->sender_node_id, offer->sender_name})
                 : std::nullopt;
  });
}

std::vector<VerifiedDeskMember> verified_desk_members(Engine& engine) {
  auto placed_with_key = [&](const PeerInfo& peer) {
    return engine.layout && engine.layout->read_layout([&](const Layout& layout) {
      return layout_includes(layout, engine.layout->own_node_id()) &&
             layout_key_matches(layout, peer.node_id, peer.node_key);
    });
  };
  auto site = site_policy(engine);
  std::vector<VerifiedDeskMember> out;
  for (const std::string& id : desk_members(engine)) {
    auto peer = find_peer(engine.peer_tables, id);
    if (!peer) continue;
    if (is_accepted_peer(*engine.trust, peer->node_id, peer->node_key) || placed_with_key(*peer) ||
        listed_by_administrator(site, *peer)) {
      out.push_back({peer->node_id, peer->node_key});
    }
  }
  return out;
}

bool admitted_to_desk(Engine& engine, std::string_view node_id, std::string_view key) {
  if (key.empty() || !desk_mode_cached(engine)) return false;
  auto peer = find_peer(engine.peer_tables, node_id);
  return peer && peer->node_key == key && desk_admission(engine).admits(*peer);
}

std::string desk_id(Engine& engine) {
  return desk_id_of(desk_members(engine), own_node_id(*engine.config));
}

bool on_my_desk(Engine& engine, std::string_view node_id) {
  return eq_ignore_case(node_id, own_node_id(*engine.config)) || !desk_mode_cached(engine) ||
         contains_id(desk_members(engine), node_id);
}

bool peer_allowed_by_desk(Engine& engine, const PeerInfo& peer) {
  return !desk_mode_cached(engine) || peer.desk.empty() || on_my_desk(engine, peer.node_id);
}

std::vector<PeerInfo> waiting_desk_computers(Engine& engine) {
  if (!desk_mode_cached(engine)) return {};
  OwnMonitor own;
  {
    std::shared_lock lock(engine.config->lock);
    if (!is_blank(engine.config->value.MonitorGroupOverride)) return {};
    own = own_monitor_of(engine.config->value);
  }
  const std::optional<SitePolicy> site = site_policy(engine);
  std::vector<PeerInfo> out;
  for (PeerInfo& peer : recent_peers(engine, utc_now_ticks())) {
    if (!is_own_monitor_key(own, peer.monitor_group_key)) continue;
    if (listed_by_administrator(site, peer)) continue;  // admitted already
    if (auto entry = find_trusted(*engine.trust, peer.node_id)) {
      if (!entry->key.empty() && entry->key != peer.node_key) continue;
      if (entry->proven_utc || entry->proof_failed_utc || entry->same_monitor) continue;
    }
    out.push_back(std::move(peer));
  }
  return out;
}

std::vector<DeskPeer> desk_wait_list(Engine& engine) {
  std::vector<DeskPeer> out;
  for (const PeerInfo& peer : waiting_desk_computers(engine)) {
    out.push_back({peer.node_id, peer.machine_name});
  }
  if (auto sender = layout_offer_sender(engine); sender && !on_my_desk(engine, sender->node_id)) {
    bool listed = std::any_of(out.begin(), out.end(), [&](const DeskPeer& p) {
      return eq_ignore_case(p.node_id, sender->node_id);
    });
    if (!listed) out.push_back(*sender);
  }
  return out;
}

DeskOutcome approve_desk_computer(Engine& engine, const std::string& node_id) {
  if (desks_locked(engine)) {
    return std::unexpected("Your administrator decides which computers join a desk.");
  }
  auto peer = waiting_computer(engine, node_id);
  if (!peer) return std::unexpected(kNotWaiting);
  auto entry = find_trusted(*engine.trust, peer->node_id);
  set_trust(*engine.trust, peer->node_id, peer->machine_name, peer->node_key,
            entry && entry->allow_tools, true);
  engine.log(fmt::format("[Desks] {} approved onto this desk.", peer->machine_name));
  return fmt::format("{} is on your desk.", peer->machine_name);
}

DeskOutcome decline_desk_computer(Engine& engine, const std::string& node_id) {
  auto peer = waiting_computer(engine, node_id);
  if (!peer) return std::unexpected(kNotWaiting);
  record_monitor_proof(*engine.trust, peer->node_id, peer->machine_name, peer->node_key,
                       peer->monitor_group_key, false);
  engine.log(fmt::format("[Desks] {} declined.", peer->machine_name));
  return fmt::format("{} won't be added.", peer->machine_name);
}

DeskOutcome send_desk_request(Engine& engine, const std::string& kind, const std::string& target,
                              const std::string& argument) {
  if (!is_desk_administrator(engine)) return std::unexpected(kOnlyAdministrator);
  auto peer = find_peer(engine.peer_tables, target);
  if (!peer) return std::unexpected("That computer isn't on the network now.");
  auto session = open_desk_session(engine, *peer);
  if (!session) return std::unexpected(fmt::format("{} can't be reached.", peer->machine_name));
  WireMessage request = WireMessage::create(kind);
  request.id = argument;
  auto answer = peer_request(**session, request, kDeskRequestTimeout, "Refused.");
  if (!answer) return std::unexpected(answer.error());
  if (kind == "desk_admit") {
    record_membership(engine, argument, true);
    return "Added to the desk.";
  }
  record_membership(engine, peer->node_id, false);
  return fmt::format("{} left its desk.", peer->machine_name);
}

DeskOutcome approve_desk_administrator(Engine& engine, const std::string& node_id) {
  std::optional<PendingAdministrator> approved;
  {
    std::lock_guard lock(engine.desks->pending_lock);
    auto& pending = engine.desks->pending;
    if (pending && eq_ignore_case(pending->policy.holder_id, node_id)) {
      approved = std::move(pending);
      pending.reset();
    }
  }
  if (!approved) {
    return std::unexpected("That computer isn't asking to be the desk administrator.");
  }
  store_site_policy(engine, approved->policy);
  engine.log(
      fmt::format("[Desks] {} is now followed as the desk administrator.", approved->machine_name));
  reload_and_apply_config(engine);
  return fmt::format("{} is your desk administrator now.", approved->machine_name);
}

void start_site_policy_fetch(Engine& engine) {
  forget_departed_candidate(engine, recent_peers(engine, utc_now_ticks()));
  if (is_desk_administrator(engine) || engine.maintenance.site_policy_fetching.load()) return;
  auto admin = find_desk_administrator(engine);
  if (!admin || admin->services_port <= 0) return;
  auto not_newer = [&](const SitePolicy& held) {
    return eq_ignore_case(held.holder_id, admin->node_id) &&
           admin->site_ver <= static_cast<std::uint64_t>(std::max<std::int64_t>(held.ver, 0));
  };
  if (auto held = site_policy(engine); held && not_newer(*held)) return;
  // A request already waiting for the user is not fetched again until it changes.
  if (auto pending = pending_administrator(engine);
      pending && pending->policy.holder_key == admin->node_key && not_newer(pending->policy)) {
    return;
  }
  if (engine.maintenance.site_policy_fetching.exchange(true)) return;
  spawn_one_shot(engine.shared_from_this(), [admin = *admin](Engine& e) {
    fetch_site_policy(admin, e);
    e.maintenance.site_policy_fetching.store(false);
  });
}

void fetch_site_policy(const PeerInfo& admin, Engine& engine) {
  auto fetched = [&]() -> std::expected<SitePolicy, std::string> {
    auto session = open_desk_session(engine, admin);
    if (!session) return std::unexpected(session.error());
    auto answer = peer_request(**session, WireMessage::create("site_policy"), kFetchTimeout);
    if (!answer) return std::unexpected(answer.error());
    std::optional<SitePolicy> policy;
    if (answer->layout) policy = read_site_policy(answer->layout->to_value());
    if (!policy) return std::unexpected("no policy");
    if (!check_site_policy(*policy) || policy->holder_key != (*session)->peer_key() ||
        !eq_ignore_case(policy->holder_id, admin.node_id)) {
      return std::unexpected("the policy is not signed by that computer");
    }
    return std::move(*policy);
  }();
  if (!fetched) {
    engine.log(fmt::format("[Desks] Could not get the site policy from {}: {}", admin.machine_name,
                           fetched.error()));
    return;
  }
  const bool holder_trusted = trusted_by_hand(engine, fetched->holder_id, fetched->holder_key);
  switch (judge_fetched_policy(site_policy(engine), *fetched, holder_trusted)) {
    case FetchedPolicy::take:
      engine.log(fmt::format("[Desks] Site policy from {}: desks {}.", admin.machine_name,
                             fetched->locked ? "locked" : "open"));
      store_site_policy(engine, std::move(*fetched));
      break;
    case FetchedPolicy::needs_user:
      hold_for_approval(engine, *fetched, admin.machine_name);
      break;
    case FetchedPolicy::keep_stored:
      break;
  }
  reload_and_apply_config(engine);
}

void register_desk_handlers(const std::shared_ptr<Engine>& engine) {
  std::weak_ptr<Engine> weak = engine;
  engine->peer_services->register_handler("site_policy", kAccessDesk,
                                          handle_with_engine(weak, handle_site_policy));
  for (const char* kind : {"desk_admit", "desk_leave"}) {
    engine->peer_services->register_handler(kind, kAccessDesk,
                                            handle_with_engine(weak, handle_desk_admission));
  }
}

void fill_own_announcement(Engine& engine, PeerInfo& heartbeat) {
  heartbeat.desk = truncate_utf16(desk_id(engine), kDeskUnits);
  auto site = site_policy(engine);
  heartbeat.site_ver = site && eq_ignore_case(site->holder_id, own_node_id(*engine.config))
                           ? static_cast<std::uint64_t>(std::max<std::int64_t>(site->ver, 0))
                           : 0;
  heartbeat.desk_wait.clear();
  if (desks_locked(engine)) {
    std::vector<std::string> ids;
    for (const DeskPeer& peer : desk_wait_list(engine)) ids.push_back(peer.node_id);
    heartbeat.desk_wait = joined_node_ids(std::move(ids), kDeskWaitUnits);
  }
  heartbeat.dir_user =
      desk_mode_cached(engine) ? truncate_utf16(person_key(engine), kDirUserUnits) : std::string();
}

SiteView site_view(Engine& engine) {
  SiteView view;
  view.office = desk_mode_cached(engine);
  view.members = desk_members(engine);
  view.desk = desk_id_of(view.members, own_node_id(*engine.config));
  for (const PeerInfo& peer : waiting_desk_computers(engine)) {
    view.pending.push_back({peer.node_id, peer.machine_name});
  }
  view.locked = desks_locked(engine);
  view.is_admin = is_desk_administrator(engine);
  if (auto site = site_policy(engine); site && view.is_admin) {
    view.policy = SitePolicyView{site->locked, site->names, site->settings};
  }
  if (view.locked) {
    for (const DeskPeer& peer : desk_wait_list(engine))
      view.desk_computer_list.push_back(peer.node_id);
  }
  if (auto pending = pending_administrator(engine)) {
    view.admin_change = AdminChangeView{
        pending->policy.holder_id, pending->machine_name,
        key_fingerprint(pending->policy.holder_key), !site_policy(engine).has_value(),
        SitePolicyView{pending->policy.locked, pending->policy.names, pending->policy.settings}};
  }
  return view;
}

}  // namespace veldrune
