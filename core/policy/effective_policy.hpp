// The effective policy: the site's settings (while desks are in force), the machine policy and
// the rules of the signed-in person's directory groups merged into one rule per setting, and
// its application to the configuration.
//
// Precedence for one setting: a group lock beats a machine lock, which beats a site lock.
// Starting values come from the site, then the machine, then the groups, and never replace a
// lock. A starting value is applied once and remembered, so the user's later change stands
// until the value itself changes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/policy/directory.hpp"
#include "core/policy/machine_policy.hpp"
#include "core/policy/site_policy.hpp"

namespace veldrune {

struct PolicyEntry {
  std::string group;   // the group whose rule gave it; empty unless source is "group"
  std::string source;  // "site", "machine" or "group"
  bool value = false;
  bool locked = false;
  bool operator==(const PolicyEntry&) const = default;
};

// Setting key -> rule, in key order; only lockable settings.
using EffectivePolicy = std::map<std::string, PolicyEntry>;

// `site_settings`: the settings of a site policy whose signatures check out, while desks are in
// force; null otherwise. Site values that do not read as on or off are skipped.
EffectivePolicy build_effective_policy(const std::map<std::string, SiteSetting>* site_settings,
                                       const MachinePolicy& machine,
                                       const DirectoryIdentity& identity);

// False only when the policy locks the setting off (key compared exactly).
bool policy_allows(const EffectivePolicy& policy, std::string_view key);

// Forces locked values every time and applies a starting value unless `applied` already holds
// it with the same value; remembers the starting values it wrote to a configuration field and
// forgets those the policy no longer names. True when the configuration changed.
bool apply_policy(Config& config, const EffectivePolicy& policy, SettingMap& applied);

// "policy-defaults.json": the remembered starting values, compact, in key order.
J policy_defaults_json(const SettingMap& applied);

}  // namespace veldrune
