#include "core/config.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

using nlohmann::json;

// Node ids longer than this are replaced at every start, so a new one must always fit.
constexpr std::size_t kMaxNameUnits = 64;

std::expected<std::vector<std::uint8_t>, std::string> read_empty_inputs(const json& object) {
  std::vector<std::uint8_t> codes;
  const json* value = json_member(object, "MonitorInputsEmpty");
  if (!value || !value->is_array()) return codes;
  for (const auto& item : *value) {
    if (codes.size() == 32) break;
    if (!item.is_number_unsigned()) continue;
    auto code = item.get<std::uint64_t>();
    if (code >= 1 && code <= 255) codes.push_back(static_cast<std::uint8_t>(code));
  }
  return codes;
}

std::expected<CodePairs, std::string> read_code_pairs(const json& object, const char* key) {
  CodePairs pairs;
  const json* value = json_member(object, key);
  if (!value || value->is_null()) return pairs;
  if (!value->is_object()) return std::unexpected(fmt::format("{}: not an object", key));
  for (const auto& [name, code] : value->items()) {
    if (!code.is_number_unsigned() || code.get<std::uint64_t>() > 255) {
      return std::unexpected("not a byte");
    }
    set_code_pair(pairs, name, static_cast<std::uint8_t>(code.get<std::uint64_t>()));
  }
  return pairs;
}

std::expected<TextPairs, std::string> read_text_pairs(const json& object, const char* key) {
  TextPairs pairs;
  const json* value = json_member(object, key);
  if (!value || value->is_null()) return pairs;
  if (!value->is_object()) return std::unexpected(fmt::format("{}: not an object", key));
  for (const auto& [name, text] : value->items()) {
    if (text.is_null()) {
      set_text_pair(pairs, name, "");
    } else if (text.is_string()) {
      set_text_pair(pairs, name, text.get<std::string>());
    } else {
      return std::unexpected("not a string");
    }
  }
  return pairs;
}

std::expected<std::vector<std::string>, std::string> read_text_list(const json& object,
                                                                    const char* key) {
  std::vector<std::string> texts;
  const json* value = json_member(object, key);
  if (!value || value->is_null()) return texts;
  if (!value->is_array()) return std::unexpected(fmt::format("{}: not a list", key));
  for (const auto& item : *value) {
    if (item.is_null()) {
      texts.emplace_back();
    } else if (item.is_string()) {
      texts.push_back(item.get<std::string>());
    } else {
      return std::unexpected(fmt::format("{}: not a string list", key));
    }
  }
  return texts;
}

std::expected<std::optional<Ticks>, std::string> read_observed_time(const json& object) {
  const json* value = json_member(object, "MonitorInputMappingObservedUtc");
  if (!value || value->is_null()) return std::nullopt;
  return json_date(object, "MonitorInputMappingObservedUtc");
}

std::string read_open_settings_hotkey(const json& object) {
  const json* value = json_member(object, "OpenSettingsHotkey");
  if (value && value->is_string()) return trim_text(value->get<std::string>());
  return "Ctrl+Alt+O";
}

std::string read_updates(const json& object) {
  const json* value = json_member(object, "Updates");
  if (value && value->is_string()) {
    const auto& mode = value->get_ref<const std::string&>();
    if (mode == "auto" || mode == "off") return mode;
  }
  return "tell";
}

// Stores a reader's value in a field, or remembers the first error.
struct Reader {
  const json& object;
  std::optional<std::string> error;

  template <class T, class Field>
  void take(std::expected<T, std::string> result, Field& field) {
    if (error) return;
    if (result) {
      field = std::move(*result);
    } else {
      error = std::move(result.error());
    }
  }
  void text(const char* key, std::string& field, std::string_view fallback = "") {
    take(json_str_or(object, key, fallback), field);
  }
  void flag(const char* key, bool& field) { take(json_bool_or(object, key, field), field); }
  void port(const char* key, std::int32_t& field) { take(json_i32_or(object, key, field), field); }
  void code(const char* key, std::uint8_t& field) { take(json_u8_or(object, key, field), field); }
};

std::string random_hex6() {
  std::uint8_t bytes[3] = {0, 0, 0};
  random_bytes(bytes);
  return fmt::format("{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2]);
}

// Moves an unreadable file aside to `backup`; false when the move failed.
bool move_aside(const std::filesystem::path& path, const std::filesystem::path& backup) {
  std::error_code ec;
  std::filesystem::rename(path, backup, ec);
  if (ec) {
    write_log(fmt::format(
        "[Config] Could not move the unreadable {} aside ({}); running on the defaults and "
        "leaving the file for you.",
        path.string(), ec.message()));
    return false;
  }
  return true;
}

// The repairs made after every read. Only a new node id is written at once; the other
// repairs reach the file with the next save.
void repair(Config& config, const std::filesystem::path& path) {
  if (config.DiscoveryPort < 1025 || config.DiscoveryPort > 65535) config.DiscoveryPort = 54321;
  if (config.InputPort < 1025 || config.InputPort > 65535) config.InputPort = 54322;
  if (is_blank(config.NodeId) || utf16_len(config.NodeId) > kMaxNameUnits) {
    config.NodeId = new_node_id(default_machine_name());
    save_config(config, path);
  }
  if (is_blank(config.MachineName) || utf16_len(config.MachineName) > kMaxNameUnits) {
    config.MachineName = default_machine_name();
  }
  if (is_blank(config.QuickSwitchHotkey)) config.QuickSwitchHotkey = "Ctrl+Alt+S";
}

}  // namespace

Config Config::defaults() {
  Config config;
  config.MachineName = default_machine_name();
  config.NodeId = new_node_id(config.MachineName);
  return config;
}

std::expected<Config, std::string> read_config(const json& value) {
  if (!value.is_object()) return std::unexpected("config: not an object");
  Config c;
  Reader r{value, std::nullopt};
  r.text("NodeId", c.NodeId);
  r.text("MachineName", c.MachineName);
  r.flag("HasLocalInput", c.HasLocalInput);
  r.port("DiscoveryPort", c.DiscoveryPort);
  r.port("InputPort", c.InputPort);
  r.code("MonitorInputCode", c.MonitorInputCode);
  r.take(json_nullable_str_or(value, "TargetMonitorId", std::nullopt), c.TargetMonitorId);
  r.text("MonitorGroupOverride", c.MonitorGroupOverride);
  r.text("DetectedMonitorFingerprint", c.DetectedMonitorFingerprint);
  r.flag("IsDetectedMonitorFingerprintVerified", c.IsDetectedMonitorFingerprintVerified);
  r.text("DetectedDisplayConnectionPath", c.DetectedDisplayConnectionPath);
  r.code("ObservedMonitorInputCode", c.ObservedMonitorInputCode);
  r.flag("IsMonitorInputMappingVerified", c.IsMonitorInputMappingVerified);
  r.take(read_observed_time(value), c.MonitorInputMappingObservedUtc);
  r.flag("SetupDone", c.SetupDone);
  if (json_member(value, "MonitorInputConfirmed")) {
    r.flag("MonitorInputConfirmed", c.MonitorInputConfirmed);
  } else {
    c.MonitorInputConfirmed = c.MonitorInputCode != 15 || c.IsMonitorInputMappingVerified;
  }
  r.take(read_empty_inputs(value), c.MonitorInputsEmpty);
  r.flag("StartInDockMode", c.StartInDockMode);
  r.flag("IsPinned", c.IsPinned);
  r.take(read_code_pairs(value, "NodeMonitorInputOverrides"), c.NodeMonitorInputOverrides);
  r.take(read_text_pairs(value, "NodeDisplayNames"), c.NodeDisplayNames);
  r.take(read_text_list(value, "AllowedOutgoingDeviceIds"), c.AllowedOutgoingDeviceIds);
  r.flag("AllowRemoteMouseControl", c.AllowRemoteMouseControl);
  r.flag("AllowRemoteKeyboardControl", c.AllowRemoteKeyboardControl);
  r.flag("SignInScreen", c.SignInScreen);
  r.flag("ShareLocalInput", c.ShareLocalInput);
  r.flag("RemoteInputTrustConfigured", c.RemoteInputTrustConfigured);
  r.take(read_text_list(value, "AllowedRemoteNodeIds"), c.AllowedRemoteNodeIds);
  r.flag("MuteNonFocused", c.MuteNonFocused);
  r.flag("PlaySharedAudioHere", c.PlaySharedAudioHere);
  r.text("SoundSpeakers", c.SoundSpeakers);
  r.flag("MultiPairedKeyboard", c.MultiPairedKeyboard);
  r.flag("EnableGlobalHotkeys", c.EnableGlobalHotkeys);
  r.text("QuickSwitchHotkey", c.QuickSwitchHotkey, "Ctrl+Alt+S");
  c.OpenSettingsHotkey = read_open_settings_hotkey(value);
  r.take(read_text_pairs(value, "NodeHotkeys"), c.NodeHotkeys);
  r.flag("StartWithWindows", c.StartWithWindows);
  r.flag("ShareInstallers", c.ShareInstallers);
  r.flag("FirstRunDone", c.FirstRunDone);
  r.flag("EnableSmartClipboard", c.EnableSmartClipboard);
  r.port("ClipboardPort", c.ClipboardPort);
  r.flag("HideInactivePointer", c.HideInactivePointer);
  c.Updates = read_updates(value);
  if (r.error) return std::unexpected(*r.error);
  return c;
}

J config_json(const Config& c) {
  auto text_pairs = [](const TextPairs& pairs) {
    J object = J::object();
    for (const auto& [name, text] : pairs) object.f(name, text);
    return object;
  };
  J overrides = J::object();
  for (const auto& [name, code] : c.NodeMonitorInputOverrides) overrides.f(name, code);
  J empty_inputs = J::array();
  for (std::uint8_t code : c.MonitorInputsEmpty) empty_inputs.push(J::integer(code));

  J out = J::object();
  out.f("NodeId", c.NodeId)
      .f("MachineName", c.MachineName)
      .f("HasLocalInput", c.HasLocalInput)
      .f("DiscoveryPort", c.DiscoveryPort)
      .f("InputPort", c.InputPort)
      .f("MonitorInputCode", c.MonitorInputCode)
      .f("TargetMonitorId", c.TargetMonitorId)
      .f("MonitorGroupOverride", c.MonitorGroupOverride)
      .f("DetectedMonitorFingerprint", c.DetectedMonitorFingerprint)
      .f("IsDetectedMonitorFingerprintVerified", c.IsDetectedMonitorFingerprintVerified)
      .f("DetectedDisplayConnectionPath", c.DetectedDisplayConnectionPath)
      .f("ObservedMonitorInputCode", c.ObservedMonitorInputCode)
      .f("IsMonitorInputMappingVerified", c.IsMonitorInputMappingVerified)
      .f("MonitorInputMappingObservedUtc", ticks_or_null_json(c.MonitorInputMappingObservedUtc))
      .f("MonitorInputConfirmed", c.MonitorInputConfirmed)
      .f("MonitorInputsEmpty", std::move(empty_inputs))
      .f("SetupDone", c.SetupDone)
      .f("StartInDockMode", c.StartInDockMode)
      .f("IsPinned", c.IsPinned)
      .f("NodeMonitorInputOverrides", std::move(overrides))
      .f("NodeDisplayNames", text_pairs(c.NodeDisplayNames))
      .f("AllowedOutgoingDeviceIds", c.AllowedOutgoingDeviceIds)
      .f("AllowRemoteMouseControl", c.AllowRemoteMouseControl)
      .f("AllowRemoteKeyboardControl", c.AllowRemoteKeyboardControl);
  if (c.SignInScreen) out.f("SignInScreen", true);
  out.f("ShareLocalInput", c.ShareLocalInput)
      .f("RemoteInputTrustConfigured", c.RemoteInputTrustConfigured)
      .f("AllowedRemoteNodeIds", c.AllowedRemoteNodeIds)
      .f("MuteNonFocused", c.MuteNonFocused)
      .f("PlaySharedAudioHere", c.PlaySharedAudioHere)
      .f("SoundSpeakers", c.SoundSpeakers)
      .f("MultiPairedKeyboard", c.MultiPairedKeyboard)
      .f("EnableGlobalHotkeys", c.EnableGlobalHotkeys)
      .f("QuickSwitchHotkey", c.QuickSwitchHotkey)
      .f("OpenSettingsHotkey", c.OpenSettingsHotkey)
      .f("NodeHotkeys", text_pairs(c.NodeHotkeys))
      .f("StartWithWindows", c.StartWithWindows)
      .f("ShareInstallers", c.ShareInstallers)
      .f("FirstRunDone", c.FirstRunDone)
      .f("EnableSmartClipboard", c.EnableSmartClipboard)
      .f("ClipboardPort", c.ClipboardPort)
      .f("HideInactivePointer", c.HideInactivePointer);
  if (c.Updates != "tell") out.f("Updates", c.Updates);
  return out;
}

bool save_config(const Config& config, const std::filesystem::path& path) {
  return write_file_atomic(path, json_to_pretty_text(config_json(config)), 0600).has_value();
}

Config load_config(const std::filesystem::path& path) {
  auto fall_back = [&](const std::optional<std::string>& reason, bool after_parse_error) {
    Config defaults = Config::defaults();
    if (!reason) {
      save_config(defaults, path);
      return defaults;
    }
    std::filesystem::path backup = path;
    backup += ".corrupt." + utc_stamp(utc_now_ticks());
    bool moved = move_aside(path, backup);
    std::error_code ec;
    bool old_gone = !std::filesystem::exists(path, ec) && !ec;
    if (auto line = corrupt_config_line(backup, *reason, moved, after_parse_error, old_gone)) {
      std::fputs(line->c_str(), stdout);
      std::fflush(stdout);
    }
    // A file that could not be moved aside is the user's only copy: never write over it.
    if (moved || old_gone) save_config(defaults, path);
    return defaults;
  };

  auto bytes = read_file(path);
  if (!bytes) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return fall_back(std::nullopt, false);
    return fall_back(bytes.error(), false);
  }
  auto parsed = parse_json(decode_text(*bytes));
  if (!parsed) return fall_back(parsed.error(), true);
  if (parsed->is_null()) return fall_back(std::nullopt, false);
  auto config = read_config(*parsed);
  if (!config) return fall_back(config.error(), false);
  repair(*config, path);
  return std::move(*config);
}

std::optional<std::string> corrupt_config_line(const std::filesystem::path& backup,
                                               const std::string& reason, bool moved,
                                               bool after_parse_error, bool old_gone) {
  if (!moved && !(after_parse_error && old_gone)) return std::nullopt;
  return fmt::format("[Config] Corrupted config backed up to: {}. Reason: {}\n", backup.string(),
                     reason);
}

std::string new_node_id(const std::string& machine_name) {
  std::string label = truncate_utf16(to_lower_text(machine_name), kMaxNameUnits - 7);
  return label + "-" + random_hex6();
}

std::string default_machine_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "localhost";
  std::string name = sanitize_utf8(host);
  name = name.substr(0, name.find('.'));
  return name.empty() ? "localhost" : name;
}

void set_text_pair(TextPairs& pairs, const std::string& name, const std::string& text) {
  for (auto& pair : pairs) {
    if (eq_ignore_case(pair.first, name)) {
      pair.second = text;
      return;
    }
  }
  pairs.emplace_back(name, text);
}

void set_code_pair(CodePairs& pairs, const std::string& name, std::uint8_t code) {
  for (auto& pair : pairs) {
    if (eq_ignore_case(pair.first, name)) {
      pair.second = code;
      return;
    }
  }
  pairs.emplace_back(name, code);
}

bool remove_code_pair(CodePairs& pairs, const std::string& name) {
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (eq_ignore_case(it->first, name)) {
      pairs.erase(it);
      return true;
    }
  }
  return false;
}

bool read_flag(const json& object, const std::string& key, bool fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace veldrune
