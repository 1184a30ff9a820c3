#include "core/policy/effective_policy.hpp"

#include <optional>

namespace veldrune {
namespace {

// The winning value of one setting among the rules of the person's groups, with its group.
struct GroupValue {
  bool value = false;
  std::string group;
};
using GroupCollection = std::map<std::string, GroupValue>;

// Off wins over on; among equal values the first rule keeps it.
void collect(GroupCollection& collection, const SettingMap& settings, const std::string& group) {
  for (const auto& [key, value] : settings) {
    auto [it, added] = collection.try_emplace(key, GroupValue{value, group});
    if (!added && it->second.value && !value) it->second = GroupValue{value, group};
  }
}

void add_site_settings(EffectivePolicy& policy, const std::map<std::string, SiteSetting>& site) {
  for (const auto& [key, setting] : site) {
    if (find_lockable_setting(key) == nullptr) continue;
    PolicyFlag flag = policy_flag(nlohmann::json(setting.value));
    if (flag == PolicyFlag::unknown) continue;
    policy[key] = PolicyEntry{"", "site", flag == PolicyFlag::on, setting.locked};
  }
}

}  // namespace

EffectivePolicy build_effective_policy(const std::map<std::string, SiteSetting>* site_settings,
                                       const MachinePolicy& machine,
                                       const DirectoryIdentity& identity) {
  EffectivePolicy policy;
  if (site_settings != nullptr) add_site_settings(policy, *site_settings);
  for (const auto& [key, value] : machine.recommended) {
    auto it = policy.find(key);
    if (it == policy.end() || !it->second.locked) policy[key] = PolicyEntry{"", "machine", value, false};
  }
  for (const auto& [key, value] : machine.locked) policy[key] = PolicyEntry{"", "machine", value, true};

  GroupCollection group_locked;
  GroupCollection group_recommended;
  for (const GroupRule* rule : applying_group_rules(machine, identity)) {
    collect(group_locked, rule->locked, rule->group);
    collect(group_recommended, rule->recommended, rule->group);
  }
  for (const auto& [key, winner] : group_recommended) {
    auto it = policy.find(key);
    if ((it != policy.end() && it->second.locked) || group_locked.contains(key)) continue;
    policy[key] = PolicyEntry{winner.group, "group", winner.value, false};
  }
  for (const auto& [key, winner] : group_locked) {
    policy[key] = PolicyEntry{winner.group, "group", winner.value, true};
  }
  return policy;
}

bool policy_allows(const EffectivePolicy& policy, std::string_view key) {
  auto it = policy.find(std::string(key));
  return it == policy.end() || !it->second.locked || it->second.value;
}

bool apply_policy(Config& config, const EffectivePolicy& policy, SettingMap& applied) {
  bool changed = false;
  auto write = [&](const std::string& key, bool value) {
    std::optional<bool> before = setting_by_policy_key(config, key);
    if (!before) return false;
    changed |= *before != value;
    set_setting_by_policy_key(config, key, value);
    return true;
  };
  for (const auto& [key, entry] : policy) {
    if (entry.locked) {
      write(key, entry.value);
      continue;
    }
    if (auto it = applied.find(key); it != applied.end() && it->second == entry.value) continue;
    if (write(key, entry.value)) applied[key] = entry.value;
  }
  std::erase_if(applied, [&](const auto& item) { return !policy.contains(item.first); });
  return changed;
}

J policy_defaults_json(const SettingMap& applied) {
  J out = J::object();
  for (const auto& [key, value] : applied) out.f(key, value);
  return out;
}

}  // namespace veldrune
