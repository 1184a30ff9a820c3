// The site policy: what the desk administrator's computer signs for the computers on its
// desks (whether desk membership is locked, desk names, site-wide setting values), its file
// "site-policy.json", and its two signed texts.
//
// The texts are byte-exact across computers: every computer builds them the same way from
// the record, so a signature made on one checks out on all. A third signed text lists the
// computers the administrator admitted to desks, with their identity keys; a computer that
// knows nothing of it still checks the other two.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/peers/identity.hpp"

namespace veldrune {

struct SiteSetting {
  std::string value;  // "true" or "false" as this system writes it
  bool locked = false;
  bool operator==(const SiteSetting&) const = default;
};

struct SitePolicy {
  std::string holder_id;                        // the administrator's node id
  std::string holder_key;                       // its identity public key text
  std::int64_t ver = 0;                         // ticks of the last change; grows with every change
  bool locked = false;                          // the administrator decides desk membership
  std::map<std::string, std::string> names;     // desk id (lower case) -> desk name
  std::map<std::string, SiteSetting> settings;  // setting key -> value
  std::string sig;                              // over policy_text
  std::string settings_sig;                     // over settings_text; empty without settings
  std::map<std::string, std::string> members;   // admitted node id (lower case) -> its key
  std::string members_sig;                      // over members_text; empty without members
  bool operator==(const SitePolicy&) const = default;
};

// Limits on what a read policy keeps: the file comes from another computer.
inline constexpr std::size_t kSiteNamesRead = 2000;
inline constexpr std::size_t kSiteDeskIdUnits = 128;
inline constexpr std::size_t kSiteDeskNameUnits = 60;
inline constexpr std::size_t kSiteSettingsRead = 64;
inline constexpr std::size_t kSiteSettingKeyUnits = 64;
inline constexpr std::size_t kSiteSettingValueUnits = 256;
inline constexpr std::size_t kSiteMembersRead = 2000;
inline constexpr std::size_t kSiteMemberKeyUnits = 512;

// None unless "ver" is a whole number in the signed 64-bit range. Members of another type
// count as missing; names and settings are cut to their limits.
std::optional<SitePolicy> read_site_policy(const nlohmann::json& value);
// The file's object, members in the file's order ("members" and "members_sig" last).
J site_policy_json(const SitePolicy& policy);

// "veldrune-site-v1|{holder_id}|{holder_key}|{ver}|{locked}|{names lines}".
std::string site_policy_text(const SitePolicy& policy);
// "veldrune-site-settings-v1|{holder_id}|{holder_key}|{ver}|{settings lines}".
std::string site_settings_text(const SitePolicy& policy);

// "veldrune-site-members-v1|{holder_id}|{holder_key}|{ver}|{node id=key lines}".
std::string site_members_text(const SitePolicy& policy);

// `sig` is present and checks out against `holder_key` over the policy text.
bool check_site_policy(const SitePolicy& policy);
// `settings_sig` is present and checks out against `holder_key` over the settings text.
bool check_site_settings(const SitePolicy& policy);
// `members_sig` is present and checks out against `holder_key` over the members text.
bool check_site_members(const SitePolicy& policy);
// Sets holder_key to the identity's key and the signatures (settings_sig only with settings,
// members_sig only with members).
SitePolicy sign_site_policy(SitePolicy policy, const Identity& identity);

// A desk name as the administrator keeps it: trimmed, cut to its first 60 characters.
std::string site_desk_name(std::string_view name);

}  // namespace veldrune
