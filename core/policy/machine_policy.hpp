// The machine policy: settings an administrator fixes ("locked") or suggests as starting
// values ("recommended") for everybody who uses this computer, machine-wide and per directory
// group, and the one table of settings a policy may govern.
//
// Reading is forgiving by design: unknown keys and unreadable values are dropped, and the
// entries of a GroupRules line that cannot be understood are kept for the log, never an error.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"

namespace veldrune {

struct LockableSetting {
  std::string_view key;
  std::string_view label;
};

// The settings a policy may lock or recommend, in the order the settings app lists them.
inline constexpr std::array<LockableSetting, 11> kLockableSettings{{
    {"EnableSmartClipboard", "Clipboard"},
    {"AllowFileTransfers", "Copying files between computers"},
    {"AllowFolders", "Shared folders"},
    {"AllowSsh", "SSH"},
    {"ShareLocalInput", "Share this keyboard and mouse"},
    {"AllowRemoteMouseControl", "Accept the mouse from other computers"},
    {"AllowRemoteKeyboardControl", "Accept the keyboard from other computers"},
    {"SignInScreen", "Sign-in screen"},
    {"PlaySharedAudioHere", "Play other computers' sound here"},
    {"HideInactivePointer", "Hide the pointer on screens you're not using"},
    {"ShowUpdateNotices", "Update notices"},
}};

// The row whose key is exactly `key`; null for any other text.
const LockableSetting* find_lockable_setting(std::string_view key);

// Setting key -> on/off, in key order; only keys of kLockableSettings.
using SettingMap = std::map<std::string, bool>;

enum class PolicyFlag : std::uint8_t { off, on, unknown };

// A boolean; a whole number in the signed 64-bit range (not zero is on); a text that trims and
// lower-cases to true/1/yes/on or false/0/no/off. Anything else is unknown.
PolicyFlag policy_flag(const nlohmann::json& value);

// The policy for the members of one directory group.
struct GroupRule {
  std::string group{};                 // as written, trimmed
  std::vector<std::string> ignored{};  // entries of a GroupRules line that were not understood
  SettingMap locked{};
  SettingMap recommended{};
  bool operator==(const GroupRule&) const = default;
};

struct MachinePolicy {
  std::vector<GroupRule> group_rules{};  // "Groups" in key order, then "GroupRules" lines
  std::string entra_client_id{};
  std::string entra_tenant{};
  std::string error{};  // why the policy could not be read; empty when it was
  SettingMap locked{};
  SettingMap recommended{};
  bool desks_by_user = false;
  bool operator==(const MachinePolicy&) const = default;
};

// The members of an object whose key is exactly a lockable setting and whose value reads as
// on or off; everything else (and a value that is no object, or none) is dropped silently.
SettingMap read_setting_flags(const nlohmann::json* value);

// The policy a parsed document describes, member by member; members of the wrong type count
// as missing.
MachinePolicy parse_machine_policy(const nlohmann::json& document);

// One line "Group: Setting=On, Setting=Off (default)". None for a line without ":" or with a
// blank group. Setting names match ignoring ASCII case; what is not understood goes to
// `ignored`, trimmed, in line order.
std::optional<GroupRule> parse_group_rule_line(std::string_view line);

// The administrator's own file: a plain top-level lockable setting that reads as on or off is
// a lock as well, and replaces a "Locked" entry of the same key.
void add_top_level_locks(MachinePolicy& policy, const nlohmann::json& document);

// It locks or recommends something, machine-wide or in a group rule.
bool policy_has_settings(const MachinePolicy& policy);

// Writes the value into the configuration field of that exact name, for the seven settings the
// configuration holds; false (and nothing changed) for every other key.
bool set_setting_by_policy_key(Config& config, std::string_view key, bool value);
// The value of that configuration field; none for a key the configuration does not hold.
std::optional<bool> setting_by_policy_key(const Config& config, std::string_view key);

}  // namespace veldrune
