#include "core/policy/machine_policy.hpp"

#include <algorithm>
#include <limits>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"

namespace veldrune {
namespace {

const LockableSetting* find_lockable_setting_ignoring_case(std::string_view name) {
  for (const auto& row : kLockableSettings) {
    if (eq_ignore_ascii_case(row.key, name)) return &row;
  }
  return nullptr;
}

// The setting a value reads as, or none for an unknown one.
std::optional<bool> flag_value(const nlohmann::json& value) {
  switch (policy_flag(value)) {
    case PolicyFlag::on:
      return true;
    case PolicyFlag::off:
      return false;
    case PolicyFlag::unknown:
      break;
  }
  return std::nullopt;
}

std::string text_member(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = json_member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The position of "(default)" in any letter case, or npos.
std::size_t find_default_marker(std::string_view value) {
  return ascii_lower(value).find("(default)");
}

// One "Setting=Value" entry into the rule, or into `ignored`.
void read_rule_entry(std::string_view entry, GroupRule& rule) {
  std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) {
    rule.ignored.push_back(std::string(entry));
    return;
  }
  std::string_view name = trim_view(entry.substr(0, equals));
  std::string_view value = trim_view(entry.substr(equals + 1));
  bool recommended = false;
  if (std::size_t marker = find_default_marker(value); marker != std::string_view::npos) {
    recommended = true;
    value = trim_view(value.substr(0, marker));
  }
  const LockableSetting* row = find_lockable_setting_ignoring_case(name);
  std::optional<bool> flag = flag_value(nlohmann::json(std::string(value)));
  if (row == nullptr || !flag) {
    rule.ignored.push_back(std::string(entry));
    return;
  }
  (recommended ? rule.recommended : rule.locked)[std::string(row->key)] = *flag;
}

std::vector<std::string_view> group_rule_lines(const nlohmann::json& value, std::string& storage) {
  std::vector<std::string_view> lines;
  if (value.is_string()) {
    storage = value.get<std::string>();
    return text_lines(storage);
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_string()) lines.push_back(element.get_ref<const std::string&>());
    }
  }
  return lines;
}

}  // namespace

const LockableSetting* find_lockable_setting(std::string_view key) {
  for (const auto& row : kLockableSettings) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

PolicyFlag policy_flag(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? PolicyFlag::on : PolicyFlag::off;
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return PolicyFlag::unknown;
    }
    return number != 0 ? PolicyFlag::on : PolicyFlag::off;
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>() != 0 ? PolicyFlag::on : PolicyFlag::off;
  }
  if (value.is_string()) {
    std::string text = ascii_lower(trim_view(value.get_ref<const std::string&>()));
    if (text == "true" || text == "1" || text == "yes" || text == "on") return PolicyFlag::on;
    if (text == "false" || text == "0" || text == "no" || text == "off") return PolicyFlag::off;
  }
  return PolicyFlag::unknown;
}

SettingMap read_setting_flags(const nlohmann::json* value) {
  SettingMap out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [key, flag] : value->items()) {
    if (find_lockable_setting(key) == nullptr) continue;
    if (auto on = flag_value(flag)) out[key] = *on;
  }
  return out;
}

std::optional<GroupRule> parse_group_rule_line(std::string_view line) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  GroupRule rule;
  rule.group = trim_text(line.substr(0, colon));
  if (rule.group.empty()) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != ',' && rest[i] != ';') continue;
    std::string_view entry = trim_view(rest.substr(start, i - start));
    if (!entry.empty()) read_rule_entry(entry, rule);
    start = i + 1;
  }
  return rule;
}

MachinePolicy parse_machine_policy(const nlohmann::json& document) {
  MachinePolicy policy;
  if (!document.is_object()) return policy;
  if (const nlohmann::json* groups = json_member(document, "Groups");
      groups && groups->is_object()) {
    for (const auto& [name, rule] : groups->items()) {
      GroupRule group;
      group.group = trim_text(name);
      group.locked = read_setting_flags(json_member(rule, "Locked"));
      group.recommended = read_setting_flags(json_member(rule, "Recommended"));
      policy.group_rules.push_back(std::move(group));
    }
  }
  policy.locked = read_setting_flags(json_member(document, "Locked"));
  policy.recommended = read_setting_flags(json_member(document, "Recommended"));
  if (const nlohmann::json* rules = json_member(document, "GroupRules")) {
    std::string storage;
    for (std::string_view line : group_rule_lines(*rules, storage)) {
      if (auto rule = parse_group_rule_line(line)) policy.group_rules.push_back(std::move(*rule));
    }
  }
  if (const nlohmann::json* by_user = json_member(document, "DesksByUser")) {
    policy.desks_by_user = policy_flag(*by_user) == PolicyFlag::on;
  }
  policy.entra_client_id = text_member(document, "EntraClientId");
  policy.entra_tenant = text_member(document, "EntraTenant");
  return policy;
}

void add_top_level_locks(MachinePolicy& policy, const nlohmann::json& document) {
  for (auto& [key, value] : read_setting_flags(&document)) policy.locked[key] = value;
}

bool policy_has_settings(const MachinePolicy& policy) {
  if (!policy.locked.empty() || !policy.recommended.empty()) return true;
  return std::any_of(policy.group_rules.begin(), policy.group_rules.end(), [](const GroupRule& r) {
    return !r.locked.empty() || !r.recommended.empty();
  });
}

namespace {

using ConfigFlag = bool Config::*;

// The configuration field of a lockable setting; null for the four that exist only as policy.
ConfigFlag config_flag(std::string_view key) {
  static constexpr std::pair<std::string_view, ConfigFlag> kFields[] = {
      {"EnableSmartClipboard", &Config::EnableSmartClipboard},
      {"ShareLocalInput", &Config::ShareLocalInput},
      {"AllowRemoteMouseControl", &Config::AllowRemoteMouseControl},
      {"AllowRemoteKeyboardControl", &Config::AllowRemoteKeyboardControl},
      {"SignInScreen", &Config::SignInScreen},
      {"PlaySharedAudioHere", &Config::PlaySharedAudioHere},
      {"HideInactivePointer", &Config::HideInactivePointer},
  };
  for (const auto& [name, field] : kFields) {
    if (name == key) return field;
  }
  return nullptr;
}

}  // namespace

bool set_setting_by_policy_key(Config& config, std::string_view key, bool value) {
  ConfigFlag field = config_flag(key);
  if (field == nullptr) return false;
  config.*field = value;
  return true;
}

std::optional<bool> setting_by_policy_key(const Config& config, std::string_view key) {
  ConfigFlag field = config_flag(key);
  if (field == nullptr) return std::nullopt;
  return config.*field;
}

}  // namespace veldrune
