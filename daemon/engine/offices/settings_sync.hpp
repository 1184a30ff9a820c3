// Settings that follow one person between the computers of a desk, and the settings backup.
//
// A change of a portable or personal setting is stamped in "settings-sync.json" and sent to
// the desk's computers; a computer takes a pushed document only from a desk member or a
// trusted computer, only when its stamp is newer than its own (and not far in the future),
// and never for a setting the policy locks. The same document, with this computer's own
// settings, the screen arrangement and the folder list added, is the backup file.
//
// Lock order: the sync state's lock before the configuration lock. The effective policy is
// computed before either is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace veldrune {

class Engine;
struct CommandArgs;

const std::vector<std::string>& portable_setting_keys();
const std::vector<std::string>& personal_setting_keys();
const std::vector<std::string>& this_computer_setting_keys();

struct SettingsSyncState {
  bool on = true;
  std::uint64_t changed = 0;  // ticks of the last change of the synced settings
  std::string last;           // the synced text last stamped or taken over
};

// "settings-sync.json" in the data folder. Missing or unreadable reads as on, 0, empty.
SettingsSyncState read_settings_sync_state(const std::filesystem::path& data_dir);
void write_settings_sync_state(const std::filesystem::path& data_dir, const SettingsSyncState& state);

// The engine's sync state under its own lock.
struct SettingsSyncFile {
  std::mutex lock;  // held while the file is read, changed and written
};
SettingsSyncState current_sync_state(Engine& engine);

// The larger of `now` and changed + 1, never past the largest stamp.
std::uint64_t next_sync_stamp(std::uint64_t changed, Ticks now);

// The members of the object whose keys are in the list, in list order.
J pick_keys(const nlohmann::json& object, const std::vector<std::string>& keys);

// "{portable}|{personal}" of the configuration, compact.
std::string synced_text(const Config& config);

J settings_document(Engine& engine, bool backup);

// The current record with the listed keys taken from `incoming` (skipping `skip`), and the keys
// that changed. NodeId, MachineName and the detected monitor keys always stay. A result that
// does not read back as a configuration changes nothing.
std::pair<Config, std::vector<std::string>> merge_synced_settings(
    const Config& current, const nlohmann::json& incoming, const std::vector<std::string>& keys,
    const std::vector<std::string>& skip);

// One group of a settings document: its member name and the keys it may carry.
struct SettingsGroup {
  const char* member;
  const std::vector<std::string>* keys;
};
// The groups' members of a document merged at once: all of them are taken, or, when the result
// does not read back as a configuration, none.
std::pair<Config, std::vector<std::string>> merge_settings_groups(
    const Config& current, const nlohmann::json& document, const std::vector<SettingsGroup>& groups,
    const std::vector<std::string>& skip);

// What a computer answers to a pushed settings document.
enum class PushVerdict : std::uint8_t { take, sync_off, bad, older, future };
// `own_changed`: this computer's stamp; `incoming_changed` is set from the document's
// "changed" (0 when missing or not a whole number). A stamp more than a day past `now` is
// refused: a computer must not stay ahead of every later change.
PushVerdict judge_settings_push(bool sync_on, const nlohmann::json* document,
                                std::uint64_t own_changed, Ticks now,
                                std::uint64_t& incoming_changed);

// Stamps a change of the synced settings and sends them to the desk (forced: sends them again
// even when unchanged). Runs at the end of every configuration reload.
void settings_changed(Engine& engine, bool forced);
// Sends the settings document to the desk's computers, one thread each.
void push_settings(Engine& engine);
// Registers "settings_push".
void register_settings_push(const std::shared_ptr<Engine>& engine);

using SettingsOutcome = std::expected<std::string, std::string>;
SettingsOutcome set_settings_sync(Engine& engine, const CommandArgs& args);
SettingsOutcome export_settings(Engine& engine, const CommandArgs& args);
SettingsOutcome import_settings(Engine& engine, const CommandArgs& args);

}  // namespace veldrune
