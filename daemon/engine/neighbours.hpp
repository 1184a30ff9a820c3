// What the engine process needs of input sharing, the sharing services, policy, desks,
// account and updates, in its least form: an empty machine policy, no screen layout, no
// install page, no update channel. Each function keeps the name and
// signature that the real subsystem will fill in, so replacing one is a local change.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/heartbeat.hpp"
#include "core/identity.hpp"
#include "core/time.hpp"
#include "daemon/engine/input_sharing.hpp"  // refresh_input_stream, is_sending_input
#include "daemon/engine/settings_sync.hpp"
#include "daemon/engine/sound_routing.hpp"   // refresh_sound_routing, refresh_clipboard_peers
#include "daemon/engine/state_sections.hpp"  // SitePolicySetting

namespace veldrune {

class Engine;
struct CommandArgs;

// --- machine policy ---
struct PolicyEntry {
  bool value = false;
  bool locked = false;
  std::string source;
  std::optional<std::string> group;
};
using EffectivePolicy = std::map<std::string, PolicyEntry>;

EffectivePolicy effective_policy(Engine& engine);
// Forces locked settings to their values; true when the record changed.
bool apply_policy_to_config(Engine& engine, Config& config, const EffectivePolicy& policy);
bool enforce_policy(Engine& engine, Config& config);
void load_machine_policy(Engine& engine);
bool policy_allows(Engine& engine, const std::string& setting_key);

// --- screen layout, shortcuts, switching ---
void apply_shortcuts(Engine& engine);
void apply_hide_pointer(Engine& engine);
void handle_screen_command(Engine& engine, const std::string& word, const CommandArgs& args);
void switch_to_peer(Engine& engine, const std::string& node_id);
void write_signin_heartbeat(Engine& engine);

// --- discovery ---
// Sends this computer's heartbeat now instead of at the next tick.
void announce_now(Engine& engine);

// --- desks and the site policy ---
// The discovered computer that holds and signs the site policy.
struct DeskAdministrator {
  std::string node_id;
  std::int64_t services_port = 0;
  std::int64_t site_ver = 0;
};
// The desk-wide rules that the desk administrator holds and signs. Settings map a lockable
// setting key to its value text ("true" or "false") and whether computers may change it.
struct SitePolicy {
  std::string holder_id;     // the administrator's node id
  std::string holder_key;    // the administrator's identity key text
  std::int64_t version = 0;  // ticks; a newer policy has a larger one
  std::map<std::string, SitePolicySetting> settings;
};
// The administrator's changes of the site policy.
struct SiteChange {
  enum class Kind : std::uint8_t { lock, unlock, rename };
  Kind kind = Kind::lock;
  std::string id;    // rename: the desk
  std::string name;  // rename: its new name
};
// A success message or an error text.
using DeskOutcome = std::expected<std::string, std::string>;

// A discovered computer counts as online while its stamp is less than 10 s old.
inline constexpr Ticks kRecentPeerTicks = 100'000'000;
bool is_recent(Ticks stamp, Ticks now);
bool is_recent(Ticks stamp);  // against the current time

bool desk_mode_on(Engine& engine);
bool is_desk_administrator(Engine& engine);
// The stored site policy (in this build: the last one stored by this process for the
// engine's data folder).
std::optional<SitePolicy> site_policy(Engine& engine);
// Marks the policy as held by the identity's key. This build signs nothing.
SitePolicy sign_site_policy(SitePolicy policy, const Identity& identity);
// Replaces the stored site policy and schedules a state write. This build keeps it in memory
// only: nothing is written to disk.
void store_site_policy(Engine& engine, SitePolicy policy);
std::optional<DeskAdministrator> find_desk_administrator(Engine& engine);
void fetch_site_policy(const DeskAdministrator& admin, Engine& engine);
// This build has no desks: refused with "Desks are not available in this build.".
DeskOutcome update_site_policy(Engine& engine, const SiteChange& change);
// request_name: "desk_admit" or "desk_leave". Refused as update_site_policy is.
DeskOutcome send_desk_request(Engine& engine, const std::string& request_name,
                              const std::string& node_id, const std::optional<std::string>& label);
// No computer waits to join a desk in this build: always "That computer isn't waiting to
// join this desk.".
DeskOutcome approve_desk_computer(Engine& engine, const std::string& node_id);
// The online discovered computers (table A first) that the trust store holds with their
// announced key and that it grants something (tools or the same monitor).
std::vector<PeerInfo> trusted_desk_peers(Engine& engine);

// --- install page, updates, settings sync ---
// Where the newest known version was learned when it was the download site.
inline constexpr const char* kDownloadSiteSource = "the download site";
inline constexpr const char* kDownloadSiteHost = "veldrune.invalid";
std::string update_mode(Engine& engine);
std::optional<std::string> install_channel(bool test_platform);
bool channel_can_self_update(const std::string& channel);
// (version, source): the newest of this build, the last check and the computers around.
std::pair<std::string, std::string> newest_known_version(Engine& engine);
void check_for_update(Engine& engine);
void auto_install_update(Engine& engine, const std::string& version);
void apply_install_page(Engine& engine);
std::string install_update(Engine& engine);

}  // namespace veldrune

namespace veldrune {
// --- notices ---
void notify_user(Engine& engine, const std::string& text);
}  // namespace veldrune
