#include "daemon/engine/settings_sync.hpp"

#include <algorithm>
#include <shared_mutex>

#include "core/files.hpp"
#include "daemon/engine/engine.hpp"

namespace veldrune {

namespace fs = std::filesystem;

const std::vector<std::string>& portable_setting_keys() {
  static const std::vector<std::string> keys = {
      "ShareLocalInput",      "AllowRemoteMouseControl", "AllowRemoteKeyboardControl",
      "EnableSmartClipboard", "MuteNonFocused",          "PlaySharedAudioHere",
      "HideInactivePointer"};
  return keys;
}

const std::vector<std::string>& personal_setting_keys() {
  static const std::vector<std::string> keys = {"EnableGlobalHotkeys", "QuickSwitchHotkey",
                                                "NodeHotkeys", "NodeDisplayNames"};
  return keys;
}

const std::vector<std::string>& this_computer_setting_keys() {
  static const std::vector<std::string> keys = {
      "SignInScreen",       "StartWithWindows",          "MonitorInputCode",
      "MonitorInputConfirmed", "MonitorInputsEmpty",     "NodeMonitorInputOverrides",
      "SoundSpeakers",      "MultiPairedKeyboard"};
  return keys;
}

static fs::path sync_state_path(const fs::path& data_dir) { return data_dir / "settings-sync.json"; }

SettingsSyncState read_settings_sync_state(const fs::path& data_dir) {
  SettingsSyncState state;
  auto bytes = read_file(sync_state_path(data_dir));
  if (!bytes) return state;
  auto parsed = parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return state;
  const auto& doc = *parsed;
  if (auto it = doc.find("on"); it != doc.end() && it->is_boolean()) state.on = it->get<bool>();
  if (auto it = doc.find("changed"); it != doc.end() && it->is_number_unsigned()) {
    state.changed = it->get<std::uint64_t>();
  }
  if (auto it = doc.find("last"); it != doc.end() && it->is_string()) {
    state.last = it->get<std::string>();
  }
  return state;
}

void write_settings_sync_state(const fs::path& data_dir, const SettingsSyncState& state) {
  J doc = J::object().f("on", state.on).f("changed", state.changed).f("last", state.last);
  (void)write_file_atomic(sync_state_path(data_dir), json_to_pretty_text(doc));
}

J pick_keys(const nlohmann::json& object, const std::vector<std::string>& keys) {
  J out = J::object();
  if (!object.is_object()) return out;
  for (const auto& key : keys) {
    if (auto it = object.find(key); it != object.end()) out.f(key, j_from_json(*it));
  }
  return out;
}

static nlohmann::json config_value(const Config& config) { return config_json(config).to_value(); }

std::string synced_text(const Config& config) {
  nlohmann::json object = config_value(config);
  return json_to_text(pick_keys(object, portable_setting_keys())) + "|" +
         json_to_text(pick_keys(object, personal_setting_keys()));
}

static J file_json_or_null(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return J::null();
  auto parsed = parse_json(*bytes);
  return parsed ? j_from_json(*parsed) : J::null();
}

J settings_document(Engine& engine, bool backup) {
  Config config;
  {
    std::shared_lock lock(engine.config->lock);
    config = engine.config->value;
  }
  nlohmann::json object = config_value(config);
  J doc = J::object()
              .f("veldrune_settings", 1)
              .f("from", config.MachineName)
              .f("node_id", config.NodeId)
              .f("version", kVersionText)
              .f("changed", read_settings_sync_state(engine.paths.data_dir).changed)
              .f("portable", pick_keys(object, portable_setting_keys()))
              .f("personal", pick_keys(object, personal_setting_keys()));
  if (backup) {
    doc.f("this_computer", pick_keys(object, this_computer_setting_keys()))
        .f("folders_for_reference", file_json_or_null(sync_dir(engine.paths.data_dir) / "folders.json"))
        .f("screen_layout", file_json_or_null(engine.paths.data_dir / "screen-layout.json"));
  }
  return doc;
}

void settings_changed(Engine& engine, bool forced) {
  (void)forced;  // a forced push goes to the desk's computers, which need desks
  SettingsSyncState state = read_settings_sync_state(engine.paths.data_dir);
  std::string text;
  {
    std::shared_lock lock(engine.config->lock);
    text = synced_text(engine.config->value);
  }
  if (text == state.last) return;
  state.last = std::move(text);
  auto now = static_cast<std::uint64_t>(std::max<Ticks>(utc_now_ticks(), 0));
  state.changed = std::max(now, state.changed + 1);
  write_settings_sync_state(engine.paths.data_dir, state);
}

std::pair<Config, std::vector<std::string>> merge_synced_settings(
    const Config& current, const nlohmann::json& incoming, const std::vector<std::string>& keys,
    const std::vector<std::string>& skip) {
  nlohmann::json object = config_value(current);
  std::vector<std::string> changed;
  if (!incoming.is_object()) return {current, {}};
  for (const auto& key : keys) {
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    auto it = incoming.find(key);
    if (it == incoming.end() || object[key] == *it) continue;
    object[key] = *it;
    changed.push_back(key);
  }
  auto merged = read_config(object);
  if (!merged) return {current, {}};
  merged->NodeId = current.NodeId;
  merged->MachineName = current.MachineName;
  merged->detected_monitor_keys = current.detected_monitor_keys;
  return {std::move(*merged), std::move(changed)};
}

}  // namespace veldrune
