#include "daemon/engine/state_sections.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/engine_lists.hpp"
#include "core/files.hpp"
#include "core/peers/identity.hpp"
#include "core/policy/desk_rules.hpp"
#include "core/policy/machine_policy.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"

namespace veldrune {
namespace {

constexpr Ticks kSoundRecentTicks = 30'000'000;  // 3 s: a sound sink counts as live

const char* relation_name(std::uint8_t relation) {
  switch (relation) {
    case 1:
      return "SameMonitorBySerial";
    case 2:
      return "SameMonitorProven";
    case 3:
      return "SameMonitorApproved";
    default:
      return "Other";
  }
}

bool contains_ignore_case(const std::vector<std::string>& ids, std::string_view id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& other) { return eq_ignore_case(other, id); });
}

const StateTrustEntry* find_trusted(const std::vector<StateTrustEntry>& trust,
                                    std::string_view node_id) {
  for (const auto& entry : trust) {
    if (eq_ignore_case(entry.node_id, node_id)) return &entry;
  }
  return nullptr;
}

const MonitorCheckNote* find_note(const std::vector<MonitorCheckNote>& notes,
                                  std::string_view node_id) {
  for (const auto& note : notes) {
    if (eq_ignore_case(note.node_id, node_id)) return &note;
  }
  return nullptr;
}

bool failed_check(const StateTrustEntry& entry) {
  return entry.proof_failed_utc.has_value() && !entry.proven_utc.has_value();
}

std::string online_relation_text(const StateTrustEntry* entry, const MonitorCheckNote* note,
                                 std::uint8_t relation, bool key_conflict,
                                 bool monitor_override_blank) {
  if (key_conflict) return "Identity changed. Forget it to trust it again.";
  if (note != nullptr) return note->text;
  if (relation == 1 || relation == 2) return "On this monitor";
  if (relation == 3) {
    return monitor_override_blank ? "On this monitor (set by you)" : "On this monitor (group ID)";
  }
  if (entry == nullptr) return "Nothing shared";
  if (failed_check(*entry)) return "Failed the monitor check";
  return entry->allow_tools ? "Folders and SSH allowed" : "Nothing shared";
}

J online_computer(const StatePeer& peer, bool same_monitor, const StateTrustEntry* entry,
                  const MonitorCheckNote* note, bool monitor_override_blank,
                  std::string_view this_version) {
  const std::uint8_t relation = same_monitor ? peer.relation : 0;
  const bool key_differs = entry != nullptr && !entry->key.empty() && entry->key != peer.node_key;
  const bool key_conflict = key_differs && peer.identity_changed;
  // A key only announced under a trusted computer's name is someone else speaking for it until
  // it proves itself: shown as a stranger, not as the trusted computer with a new identity.
  if (key_differs && !key_conflict) entry = nullptr;
  return J::object()
      .f("node_id", peer.node_id)
      .f("machine_name", peer.machine_name)
      .f("os", peer.os)
      .f("address", peer.address)
      .f("same_monitor", same_monitor)
      .f("relation", relation_name(relation))
      .f("desk", peer.desk)
      .f("relation_text",
         online_relation_text(entry, note, relation, key_conflict, monitor_override_blank))
      .f("identity", key_fingerprint(peer.node_key))
      .f("allow_tools", entry != nullptr && entry->allow_tools)
      .f("approved_same_monitor", entry != nullptr && entry->same_monitor)
      .f("tools", peer.known_key)
      .f("key_conflict", key_conflict)
      .f("online", true)
      .f("ver", peer.ver)
      .f("outdated", version_is_newer(this_version, peer.ver))
      .f("check_again", entry != nullptr && failed_check(*entry));
}

J trusted_only_computer(const StateTrustEntry& entry) {
  return J::object()
      .f("node_id", entry.node_id)
      .f("machine_name", entry.machine)
      .f("os", "")
      .f("address", "")
      .f("same_monitor", false)
      .f("relation", "Other")
      .f("desk", "")
      .f("relation_text", entry.same_monitor ? "Not on the network now (uses this monitor)."
                                             : "Not on the network now.")
      .f("identity", key_fingerprint(entry.key))
      .f("allow_tools", entry.allow_tools)
      .f("approved_same_monitor", entry.same_monitor)
      .f("tools", entry.allow_tools || entry.same_monitor)
      .f("key_conflict", false)
      .f("online", false)
      .f("check_again", false);
}

std::string lower_or_id(const std::string& desk, const std::string& node_id) {
  return to_lower_text(desk.empty() ? node_id : desk);
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  return fmt::format("{}", fmt::join(texts, separator));
}

struct DeskCandidate {
  std::string node_id;
  std::string machine_name;
  std::string os;
  std::string desk;
  std::string waiting;
  bool is_self = false;
};

std::vector<DeskCandidate> desk_candidates(const SiteView& site, const SiteSelf& self,
                                           const std::vector<StatePeer>& all_peers, Ticks now) {
  std::vector<DeskCandidate> out;
  std::string waiting;
  if (site.locked || (site.policy && site.policy->locks_desks)) {
    std::vector<std::string> ids = site.desk_computer_list;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    waiting = join_texts(ids, ",");
  }
  out.push_back({self.node_id, self.machine_name, self.os, site.desk, waiting, true});
  for (const auto& peer : all_peers) {
    if (!is_recent(peer.last_seen, now)) continue;
    out.push_back({peer.node_id, peer.machine_name, peer.os, peer.desk, peer.desk_wait, false});
  }
  return out;
}

J desk_json(const std::string& key, const std::vector<const DeskCandidate*>& group,
            const std::vector<DeskCandidate>& candidates, const SiteView& site,
            const SiteSelf& self) {
  std::string name;
  if (site.policy) {
    if (auto it = site.policy->names.find(key); it != site.policy->names.end()) name = it->second;
  }
  if (name.empty()) {
    std::vector<std::string> names;
    for (const auto* member : group) names.push_back(member->machine_name);
    name = join_texts(names, " + ");
  }
  J members = J::array();
  J waiting = J::array();
  for (const auto* member : group) {
    members.push(J::object()
                     .f("node_id", member->node_id)
                     .f("machine_name", member->machine_name)
                     .f("os", member->os)
                     .f("this", eq_ignore_case(member->node_id, self.node_id)));
    for (std::string_view piece : split_at(member->waiting, ',')) {
      if (piece.empty()) continue;
      std::string machine(piece);
      for (const auto& candidate : candidates) {
        if (eq_ignore_case(candidate.node_id, piece)) {
          machine = candidate.machine_name;
          break;
        }
      }
      waiting.push(
          J::object().f("node_id", piece).f("machine_name", machine).f("at", member->node_id));
    }
  }
  return J::object()
      .f("id", key)
      .f("name", name)
      .f("members", std::move(members))
      .f("waiting", std::move(waiting));
}

// The lockable settings in table order, each with what the policy's settings (none: no
// policy) make of it: "mode" none, locked or default, and "value".
J lockable_settings_json(const std::map<std::string, SiteSetting>* policy) {
  J settings = J::array();
  for (const auto& row : kLockableSettings) {
    const SiteSetting* setting = nullptr;
    if (policy) {
      if (auto it = policy->find(std::string(row.key)); it != policy->end()) setting = &it->second;
    }
    const char* mode = setting == nullptr ? "none" : (setting->locked ? "locked" : "default");
    settings.push(J::object()
                      .f("key", row.key)
                      .f("label", row.label)
                      .f("mode", mode)
                      .f("value", setting == nullptr || setting->value == "true"));
  }
  return settings;
}

J site_admin_json(const SiteView& site, const SiteSelf& self,
                  const std::vector<StatePeer>& all_peers, Ticks now) {
  const std::vector<DeskCandidate> candidates = desk_candidates(site, self, all_peers, now);
  std::vector<std::pair<std::string, std::vector<const DeskCandidate*>>> groups;
  for (const auto& candidate : candidates) {
    const std::string key = lower_or_id(candidate.desk, candidate.node_id);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& group) { return group.first == key; });
    if (it == groups.end()) it = groups.insert(groups.end(), {key, {}});
    it->second.push_back(&candidate);
  }
  J desks = J::array();
  for (const auto& [key, group] : groups) {
    desks.push(desk_json(key, group, candidates, site, self));
  }
  return J::object()
      .f("locked", site.policy.has_value() && site.policy->locks_desks)
      .f("desks", std::move(desks))
      .f("settings", lockable_settings_json(site.policy ? &site.policy->settings : nullptr));
}

}  // namespace

std::vector<StatePeer> StatePeerTables::all() const {
  std::vector<StatePeer> out = same_monitor;
  out.insert(out.end(), other.begin(), other.end());
  return out;
}

DiscoveredComputers discovered_computers(const StatePeerTables& tables) {
  DiscoveredComputers out;
  for (const auto& peer : tables.same_monitor) out.same_monitor_ids.push_back(peer.node_id);
  for (const auto& peer : tables.all()) {
    const bool seen = std::any_of(out.sorted.begin(), out.sorted.end(), [&](const StatePeer& kept) {
      return eq_ignore_case(kept.node_id, peer.node_id);
    });
    if (!seen) out.sorted.push_back(peer);
  }
  std::stable_sort(out.sorted.begin(), out.sorted.end(),
                   [&](const StatePeer& a, const StatePeer& b) {
                     const bool same_a = contains_ignore_case(out.same_monitor_ids, a.node_id);
                     const bool same_b = contains_ignore_case(out.same_monitor_ids, b.node_id);
                     if (same_a != same_b) return same_a;
                     return machine_name_order(a.machine_name, b.machine_name);
                   });
  return out;
}

J peer_list_json(const std::vector<StatePeer>& sorted,
                 const std::vector<std::string>& same_monitor_ids,
                 const std::vector<StateTrustEntry>& trust,
                 const std::vector<MonitorCheckNote>& notes, bool monitor_override_blank,
                 std::string_view this_version) {
  J out = J::array();
  for (const auto& peer : sorted) {
    out.push(online_computer(peer, contains_ignore_case(same_monitor_ids, peer.node_id),
                             find_trusted(trust, peer.node_id), find_note(notes, peer.node_id),
                             monitor_override_blank, this_version));
  }
  for (const auto& entry : trust) {
    const bool online = std::any_of(sorted.begin(), sorted.end(), [&](const StatePeer& peer) {
      return eq_ignore_case(peer.node_id, entry.node_id);
    });
    if (!online) out.push(trusted_only_computer(entry));
  }
  return out;
}

std::vector<StatePeer> known_key_peers(const std::vector<StatePeer>& sorted) {
  std::vector<StatePeer> out;
  std::copy_if(sorted.begin(), sorted.end(), std::back_inserter(out),
               [](const StatePeer& peer) { return peer.known_key; });
  return out;
}

J peers_section(const std::vector<StatePeer>& known) {
  J out = J::array();
  for (const auto& peer : known) {
    out.push(J::object()
                 .f("node_id", peer.node_id)
                 .f("machine_name", peer.machine_name)
                 .f("address", peer.address)
                 .f("services", peer.services_port > 0)
                 .f("ssh", peer.ssh));
  }
  return out;
}

J default_ssh_section() {
  const auto snap_name = env_var("SNAP_NAME");
  const auto snap_common = env_var("SNAP_USER_COMMON");
  const fs::path home = real_home_dir();
  const fs::path ssh_dir =
      (snap_name && !snap_name->empty() && snap_common && !snap_common->empty())
          ? fs::path(*snap_common) / "ssh"
          : home / ".ssh";
  return J::object()
      .f("enabled", false)
      .f("problem", J::null())
      .f("needs_setup", false)
      .f("key_path", (ssh_dir / "veldrune_ed25519").string())
      .f("config_path", (home / ".ssh" / "config").string())
      .f("peers", J::array());
}

J ssh_section(std::optional<J> from_sharing) {
  return from_sharing ? std::move(*from_sharing) : default_ssh_section();
}

J account_section(const AccountView& account) {
  const bool signed_in = account.has_token;
  return J::object()
      .f("signed_in", signed_in)
      .f("email", signed_in ? account.email : std::string())
      .f("provider", signed_in ? account.provider : std::string())
      .f("busy", account.busy)
      .f("code_sent_to", account.code_sent_to)
      .f("message", account.message)
      .f("update_emails",
         signed_in && account.update_emails ? J::boolean(*account.update_emails) : J::null())
      .f("update_emails_text", "Email me about major updates to Veldrune");
}

namespace {

J admin_change_json(const std::optional<AdminChangeView>& change) {
  if (!change) return J::null();
  return J::object()
      .f("node_id", change->node_id)
      .f("machine_name", change->machine_name)
      .f("identity", change->identity)
      .f("first", change->first)
      .f("locked", change->policy.locks_desks)
      .f("settings", lockable_settings_json(&change->policy.settings));
}

}  // namespace

J site_section(const SiteView& site, const SiteSelf& self, const std::vector<StatePeer>& all_peers,
               Ticks now) {
  J pending = J::array();
  for (const auto& peer : site.pending) {
    pending.push(J::object().f("node_id", peer.node_id).f("machine_name", peer.machine_name));
  }
  return J::object()
      .f("office", site.office)
      .f("desk", site.desk)
      .f("members", site.members)
      .f("pending", std::move(pending))
      .f("locked", site.locked)
      .f("admin", site.is_admin ? site_admin_json(site, self, all_peers, now) : J::null())
      .f("admin_change", admin_change_json(site.admin_change));
}

bool policy_allows(const PolicyView& policy, std::string_view key) {
  return std::none_of(policy.effective.begin(), policy.effective.end(),
                      [&](const PolicyEntryView& entry) {
                        return entry.key == key && entry.locked && !entry.value;
                      });
}

J settings_policy_section(const PolicyView& policy) {
  std::vector<const PolicyEntryView*> entries;
  for (const auto& entry : policy.effective) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->key < b->key; });
  J settings = J::object();
  for (const auto* entry : entries) {
    settings.f(entry->key, J::object()
                               .f("value", entry->value)
                               .f("locked", entry->locked)
                               .f("source", entry->source)
                               .f_opt("group", entry->group));
  }
  J lockable = J::array();
  for (const auto& row : kLockableSettings) {
    lockable.push(J::object().f("key", row.key).f("label", row.label));
  }
  const bool shows_directory = (policy.desks_by_user || policy.has_group_rules) &&
                               !policy.directory_user.empty() && !policy.directory_domain.empty();
  J directory =
      J::object()
          .f("user", shows_directory ? policy.directory_user : std::string())
          .f("groups", shows_directory ? policy.matched_groups : std::vector<std::string>())
          .f("desks_by_user", policy.desks_by_user && policy.desk_mode_on);
  return J::object()
      .f("settings", std::move(settings))
      .f("lockable", std::move(lockable))
      .f("machine", policy.machine_has_settings)
      .f("directory", std::move(directory));
}

J settings_sync_section(const SettingsSyncView& sync) {
  return J::object().f("on", sync.on).f("changed", sync.changed);
}

J flash_section(const FlashView& flash) {
  return J::object()
      .f("seq", flash.seq)
      .f("x", flash.x)
      .f("y", flash.y)
      .f("w", flash.w)
      .f("h", flash.h);
}

std::optional<bool> may_type_from_log(std::string_view log_text) {
  static constexpr std::string_view kPhrase = "lets this helper post keys and clicks:";
  for (std::string_view line : split_at(log_text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t at = line.find(kPhrase);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = trim_view(line.substr(at + kPhrase.size()));
    if (rest.empty()) return std::nullopt;
    return rest.starts_with("true");
  }
  return std::nullopt;
}

J signin_section(const SigninView& signin) {
  return J::object()
      .f("available", signin.available)
      .f("on", signin.on)
      .f("helper", signin.helper)
      .f("may_type", signin.may_type ? J::boolean(*signin.may_type) : J::null())
      .f("released", signin.released);
}

bool channel_can_self_update(std::string_view channel) {
  return channel == "one_click" || channel == "app_installer";
}

J update_section(std::string_view current, const UpdateView& update, bool notices_allowed) {
  const bool available =
      update.mode != "off" && version_is_newer(update.newest, current) && notices_allowed;
  return J::object()
      .f("current", current)
      .f("newest", update.newest)
      .f("from", update.from)
      .f("available", available)
      .f("channel", update.channel)
      .f("mode", update.mode)
      .f("settable", channel_can_self_update(update.channel));
}

J shortcuts_section(const Config& config) {
  J nodes = J::object();
  for (const auto& [node, shortcut] : config.NodeHotkeys) nodes.f(node, shortcut);
  return J::object()
      .f("enabled", config.EnableGlobalHotkeys)
      .f("quick", config.QuickSwitchHotkey)
      .f("nodes", std::move(nodes));
}

J input_sharing_section(const Config& config) {
  return J::object()
      .f("share", config.ShareLocalInput)
      .f("accept_mouse", config.AllowRemoteMouseControl)
      .f("accept_keyboard", config.AllowRemoteKeyboardControl)
      .f("hide_pointer", config.HideInactivePointer);
}

J setup_section(const Config& config, const SetupView& setup,
                const std::vector<StatePeer>& all_peers) {
  std::vector<std::string> others;
  for (const auto& peer : all_peers) others.push_back(peer.machine_name);
  const bool done = config.SetupDone;
  const char* stage = done ? "done" : (all_peers.empty() ? "network-first" : "join");
  return J::object()
      .f("done", done)
      .f("show", !done && setup.shown)
      .f("stage", stage)
      .f("others", others)
      .f("permission_missing", setup.permission_missing.value_or(""))
      .f("install_url", setup.install_url.value_or(""));
}

J sound_section(const Config& config, const std::vector<StatePeer>& all_peers, Ticks now) {
  J choices = J::array();
  choices.push(J::object()
                   .f("node_id", config.NodeId)
                   .f("machine_name", config.MachineName)
                   .f("this", true));
  for (const auto& peer : all_peers) {
    if (!peer.audio_sink || now - peer.last_seen > kSoundRecentTicks) continue;
    choices.push(J::object()
                     .f("node_id", peer.node_id)
                     .f("machine_name", peer.machine_name)
                     .f("this", false));
  }
  return J::object()
      .f("speakers", config.SoundSpeakers)
      .f("play_shared_here", config.PlaySharedAudioHere)
      .f("choices", std::move(choices))
      .f("multi_paired_keyboard", config.MultiPairedKeyboard);
}

J transfers_section(const std::vector<TransferView>& transfers) {
  J out = J::array();
  for (const auto& t : transfers) {
    out.push(J::object()
                 .f("offer", t.offer)
                 .f("from", t.from)
                 .f("title", t.title)
                 .f("bytes_total", t.bytes_total)
                 .f("bytes_done", t.bytes_done)
                 .f("files_total", t.files_total)
                 .f("files_done", t.files_done)
                 .f("state", t.state)
                 .f("error", t.error));
  }
  return out;
}

J permissions_section(const PermissionsView& permissions) {
  return J::object()
      .f("accessibility", permissions.accessibility)
      .f("input_monitoring", permissions.input_monitoring)
      .f("post_events", permissions.post_events);
}

J network_section() { return J::object().f("public", J::array()); }

}  // namespace veldrune
