// config.json: this computer's engine settings. One record per engine, shared behind the
// engine's configuration lock; the functions here take no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/time.hpp"

namespace veldrune {

// Per-computer settings keep their insertion order; names compare ignoring case and the
// first match counts.
using TextPairs = std::vector<std::pair<std::string, std::string>>;
using CodePairs = std::vector<std::pair<std::string, std::uint8_t>>;

struct Config {
  std::string NodeId;
  std::string MachineName;
  bool HasLocalInput = true;
  std::int32_t DiscoveryPort = 54321;
  std::int32_t InputPort = 54322;
  std::uint8_t MonitorInputCode = 15;
  std::optional<std::string> TargetMonitorId;
  std::string MonitorGroupOverride;
  std::string DetectedMonitorFingerprint;
  bool IsDetectedMonitorFingerprintVerified = false;
  std::string DetectedDisplayConnectionPath;
  std::uint8_t ObservedMonitorInputCode = 0;
  bool IsMonitorInputMappingVerified = false;
  std::optional<Ticks> MonitorInputMappingObservedUtc;
  bool MonitorInputConfirmed = false;
  std::vector<std::uint8_t> MonitorInputsEmpty;
  bool SetupDone = false;
  bool StartInDockMode = false;
  bool IsPinned = false;
  CodePairs NodeMonitorInputOverrides;
  TextPairs NodeDisplayNames;
  std::vector<std::string> AllowedOutgoingDeviceIds;
  bool AllowRemoteMouseControl = true;
  bool AllowRemoteKeyboardControl = true;
  bool SignInScreen = false;
  bool ShareLocalInput = true;
  bool RemoteInputTrustConfigured = false;
  std::vector<std::string> AllowedRemoteNodeIds;
  bool MuteNonFocused = false;
  bool PlaySharedAudioHere = false;
  std::string SoundSpeakers;
  bool MultiPairedKeyboard = false;
  bool EnableGlobalHotkeys = true;
  std::string QuickSwitchHotkey = "Ctrl+Alt+S";
  std::string OpenSettingsHotkey = "Ctrl+Alt+O";
  TextPairs NodeHotkeys;
  bool StartWithWindows = false;
  bool ShareInstallers = false;
  bool FirstRunDone = false;
  bool EnableSmartClipboard = true;
  std::int32_t ClipboardPort = 54323;
  bool HideInactivePointer = true;
  std::string Updates = "tell";

  // Identity texts of the monitors detected at start; never written to the file.
  std::vector<std::string> detected_monitor_keys;

  // The defaults, with a fresh node id.
  static Config defaults();
};

// A record from a parsed value, or the text of the first key that breaks its rule.
std::expected<Config, std::string> read_config(const nlohmann::json& value);
J config_json(const Config& config);

// Reads, repairs and (where needed) writes the file; never fails.
Config load_config(const std::filesystem::path& path);
// What a bad file moved aside to `backup` leaves on standard output: the line naming the new
// path when the move worked, or after a parse error when it failed but no file is left at the
// old path; otherwise nothing.
std::optional<std::string> corrupt_config_line(const std::filesystem::path& backup,
                                               const std::string& reason, bool moved,
                                               bool after_parse_error, bool old_gone);
// Replaces the file atomically (same path, mode 0600), so a reader never sees half a file.
// Returns false when the write failed; the running record is unaffected either way.
bool save_config(const Config& config, const std::filesystem::path& path);

// Machine name lower-cased, "-", six random lowercase hex digits; always at most 64
// UTF-16 units.
std::string new_node_id(const std::string& machine_name);
std::string default_machine_name();

void set_text_pair(TextPairs& pairs, const std::string& name, const std::string& text);
void set_code_pair(CodePairs& pairs, const std::string& name, std::uint8_t code);
bool remove_code_pair(CodePairs& pairs, const std::string& name);
// The member's value when it is a JSON bool, else the default.
bool read_flag(const nlohmann::json& object, const std::string& key, bool fallback);

}  // namespace veldrune
