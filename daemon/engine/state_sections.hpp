// The sections of the state document, each built from plain copies of engine state. A
// missing source never fails a section: it takes the documented default (false, empty
// text, null or an empty list). Members come out in the order the settings app reads them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clip/transfer.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/policy/site_policy.hpp"
#include "core/time.hpp"

namespace veldrune {

// One discovered computer as the document shows it: what its last heartbeat announced,
// plus the two decisions other code makes about it.
struct StatePeer {
  std::string node_id;
  std::string machine_name;
  std::string os;
  std::string address;  // IP address as text
  std::string desk;
  std::string desk_wait;  // node ids joined with ","
  std::string node_key;   // announced identity key text
  std::string ver;
  std::int32_t services_port = 0;
  bool ssh = false;
  bool audio_sink = false;
  Ticks last_seen = 0;
  std::uint8_t relation = 0;  // monitor relation 0..3
  bool known_key = false;     // the user, or a passed monitor check, accepted it with this key
  // It announces another key than the trusted one and has proven that key in a session.
  bool identity_changed = false;
};

// The two discovery tables: same-monitor first.
struct StatePeerTables {
  std::vector<StatePeer> same_monitor;
  std::vector<StatePeer> other;
  std::vector<StatePeer> all() const;  // same_monitor then other
};

// One trusted computer, copied from the trust store.
struct StateTrustEntry {
  std::string node_id;
  std::string machine;
  std::string key;
  bool allow_tools = false;
  bool same_monitor = false;
  std::optional<Ticks> proven_utc;
  std::optional<Ticks> proof_failed_utc;
};

// The monitor check's note for one computer.
struct MonitorCheckNote {
  std::string node_id;
  std::string text;
};

// The discovered computers once, same-monitor first, each part by machine name.
struct DiscoveredComputers {
  std::vector<StatePeer> sorted;
  std::vector<std::string> same_monitor_ids;
};
// Kept records first-wins by node id, then a stable sort: same-monitor first, each part in
// `machine_name_order`.
DiscoveredComputers discovered_computers(const StatePeerTables& tables);

// ---- computers, peers, ssh ----

J peer_list_json(const std::vector<StatePeer>& sorted,
                 const std::vector<std::string>& same_monitor_ids,
                 const std::vector<StateTrustEntry>& trust,
                 const std::vector<MonitorCheckNote>& notes, bool monitor_override_blank,
                 std::string_view this_version);
// The sorted computers whose identity key is known.
std::vector<StatePeer> known_key_peers(const std::vector<StatePeer>& sorted);
J peers_section(const std::vector<StatePeer>& known);
// The section SSH sharing gave, or the default one.
J ssh_section(std::optional<J> from_sharing);
J default_ssh_section();

// ---- account ----

struct AccountView {
  bool has_token = false;
  std::string email;
  std::string provider;
  std::string busy;
  std::string code_sent_to;
  std::string message;
  std::optional<bool> update_emails;  // none: not yet known
};
J account_section(const AccountView& account);

// ---- site ----

struct DeskPeer {
  std::string node_id;
  std::string machine_name;
};

struct SitePolicyView {
  bool locks_desks = false;
  std::map<std::string, std::string> names;  // desk key -> name
  std::map<std::string, SiteSetting> settings;
};

// A computer that offers to be the desk administrator (none is followed yet), or signs a site
// policy with another key than the one this computer follows; its policy is shown, and
// followed only once the user approves it.
struct AdminChangeView {
  std::string node_id;
  std::string machine_name;
  std::string identity;  // fingerprint of its key
  bool first = false;    // no administrator is followed yet
  SitePolicyView policy;
};

struct SiteView {
  bool office = false;  // desk mode in force
  std::string desk;     // desk_id
  std::vector<std::string> members;
  std::vector<DeskPeer> pending;
  bool locked = false;  // desks_locked
  bool is_admin = false;
  std::optional<SitePolicyView> policy;
  std::vector<std::string> desk_computer_list;  // node ids
  std::optional<AdminChangeView> admin_change;
};

struct SiteSelf {
  std::string node_id;
  std::string machine_name;
  std::string os;
};

// `all_peers` are both discovery tables; those seen within 10 s of `now` are candidates.
J site_section(const SiteView& site, const SiteSelf& self, const std::vector<StatePeer>& all_peers,
               Ticks now);

// ---- settings policy ----

struct PolicyEntryView {
  std::string key;
  bool value = false;
  bool locked = false;
  std::string source;
  std::optional<std::string> group;  // set when a directory group rule gave it
};

struct PolicyView {
  std::vector<PolicyEntryView> effective;
  bool machine_has_settings = false;  // policy_has_settings of the machine policy
  bool desks_by_user = false;         // the machine policy's DesksByUser
  bool has_group_rules = false;
  std::string directory_user;
  std::string directory_domain;
  std::vector<std::string> directory_groups;  // the signed-in person's groups
  std::vector<std::string> matched_groups;    // groups of the rules that match, rule order
  bool desk_mode_on = false;
};
J settings_policy_section(const PolicyView& policy);
// False only when the policy locks the setting off.
bool policy_allows(const PolicyView& policy, std::string_view key);

// ---- simple sections ----

struct SettingsSyncView {
  bool on = true;
  std::uint64_t changed = 0;
};
J settings_sync_section(const SettingsSyncView& sync);

struct FlashView {
  std::uint64_t seq = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
};
J flash_section(const FlashView& flash);

inline constexpr const char* kSigninHelperLogPath = "/var/log/veldrune/signin.log";
// From the login-window helper's log: the first line holding the permission phrase.
std::optional<bool> may_type_from_log(std::string_view log_text);

struct SigninView {
  bool available = true;  // false inside a snap
  bool on = false;
  std::string helper;
  std::optional<bool> may_type;
  bool released = false;
};
J signin_section(const SigninView& signin);

struct UpdateView {
  std::string newest;
  std::string from;
  std::string channel;
  std::string mode;
};
bool channel_can_self_update(std::string_view channel);
J update_section(std::string_view current, const UpdateView& update, bool notices_allowed);

J shortcuts_section(const Config& config);
J input_sharing_section(const Config& config);

struct SetupView {
  bool shown = false;  // the engine asks the app to show the setup
  std::optional<std::string> permission_missing;
  std::optional<std::string> install_url;
};
J setup_section(const Config& config, const SetupView& setup,
                const std::vector<StatePeer>& all_peers);

// This computer first, then computers with a sound sink heard within 3 s of `now`.
J sound_section(const Config& config, const std::vector<StatePeer>& all_peers, Ticks now);

// A paste of copied files, newest first in the list.
using TransferView = TransferRecord;
J transfers_section(const std::vector<TransferView>& transfers);

struct PermissionsView {
  bool accessibility = false;
  bool input_monitoring = false;
  bool post_events = false;
};
J permissions_section(const PermissionsView& permissions);

J network_section();

}  // namespace veldrune
