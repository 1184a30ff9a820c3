// The settings document: the synced settings of this computer (and, for a backup, its own
// settings, the screen arrangement and the folder list), the sync state file, and the merge
// that takes settings over without ever changing this computer's identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/json.hpp"

namespace veldrune {

class Engine;

const std::vector<std::string>& portable_setting_keys();
const std::vector<std::string>& personal_setting_keys();
const std::vector<std::string>& this_computer_setting_keys();

struct SettingsSyncState {
  bool on = true;
  std::uint64_t changed = 0;
  std::string last;
};

SettingsSyncState read_settings_sync_state(const std::filesystem::path& data_dir);
void write_settings_sync_state(const std::filesystem::path& data_dir, const SettingsSyncState& state);

// The members of the object whose keys are in the list, in list order.
J pick_keys(const nlohmann::json& object, const std::vector<std::string>& keys);

// "{portable}|{personal}" of the configuration, compact.
std::string synced_text(const Config& config);

J settings_document(Engine& engine, bool backup);

// Stamps a change of the synced settings (or, forced, sends them again). Computers of this
// desk would receive them; without desks there is nobody to send to.
void settings_changed(Engine& engine, bool forced);

// The current record with the listed keys taken from `incoming` (skipping `skip`), and the keys
// that changed. NodeId, MachineName and the detected monitor keys always stay.
std::pair<Config, std::vector<std::string>> merge_synced_settings(
    const Config& current, const nlohmann::json& incoming, const std::vector<std::string>& keys,
    const std::vector<std::string>& skip);

}  // namespace veldrune
