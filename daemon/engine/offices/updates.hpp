// How this copy was installed, which update mode is in force, the newest version known, and
// installing a signed release from the download site.
//
// A release is two signed files: the installer script and the update manifest (JSON). Before
// the script runs, the manifest must name a version newer than this build (an old signed pair
// cannot be replayed to go back) and its `script_sha256` member must be the SHA-256 (lower-case
// hexadecimal) of the script that came with it. The script runs from a private folder under
// $XDG_RUNTIME_DIR, never from a shared temporary folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/account/ed25519.hpp"

namespace veldrune {

class Engine;

// ---- install channel ----

// What detect_install_channel looks at, so that each way of being installed can be tried.
struct ChannelProbe {
  std::function<std::optional<std::string>(const char*)> env;
  std::optional<std::filesystem::path> executable;    // resolved; none when it cannot be found
  std::optional<std::filesystem::path> install_root;  // app_bundle_path of the executable
  // The package manager (dpkg) lists the file as one of an installed package's.
  std::function<bool(const std::filesystem::path&)> package_owned;
  // A file can be made in the folder (the write test).
  std::function<bool(const std::filesystem::path&)> can_write_in;
};

// The installed layout keeps the engine and the settings application "Veldrune" in one folder:
// that folder is this copy's install root. Build trees and lone executables have none.
std::optional<std::filesystem::path> app_bundle_path(const std::filesystem::path& executable);

// "flatpak", "snap", "system" (the package manager's files under /usr or /opt), "one_click"
// (an install root this user may write to) or "none".
std::string detect_install_channel(const ChannelProbe& probe);

// On the test platform VELDRUNE_TEST_CHANNEL, read on every call ("one_click", "system",
// "store", "app_installer"; anything else is "none"); otherwise detected once per process.
std::string install_channel(bool test_platform);

// (channel_can_self_update is with the state document's update section.)

// The configured mode ("auto", "tell", "off") when the channel updates itself, else "tell".
std::string update_mode(Engine& engine);

// ---- newest version ----

struct NewestVersion {
  std::string version;
  std::string source;      // empty for this build, a computer's name, or the site's name
  bool from_site = false;  // learned from the download site's manifest
};

// A version text a computer may announce: numbers separated by single dots, nothing else.
bool is_plain_version(std::string_view text);

// This build, then each discovered computer (both tables, in order) whose announced version
// is plain and newer, then the last manifest check.
NewestVersion newest_known_version(Engine& engine);

// ---- signed downloads ----

inline constexpr const char* kUnreachable = "unreachable";
inline constexpr const char* kNotSigned = "not signed";
inline constexpr const char* kNotSignedByKey = "not signed by Halvek's update key";

// GET of an address: the body of a 2xx answer, or any error text.
using FetchBody = std::function<std::expected<std::string, std::string>(const std::string&)>;

// The file at `address` when the detached signature at `address` + ".sig" verifies under
// `key`; else one of the three reasons above.
std::expected<std::string, std::string> fetch_signed(const std::string& address,
                                                     const Ed25519PublicKey& key,
                                                     const FetchBody& get);

// The user's text for a failed signed download; a reason other than unreachable is logged.
std::string update_failure_text(const std::string& reason, const std::string& site_name,
                                const std::function<void(const std::string&)>& log);

// ---- the release ----

// Why a signed script and manifest must not run here (a reason for update_failure_text).
std::expected<void, std::string> check_release(std::string_view script, std::string_view manifest,
                                               std::string_view this_version);

// Writes the two files into a new private folder (mkdtemp, 0700) under `runtime_dir` and
// returns their paths (script, manifest).
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string>
write_release_files(const std::filesystem::path& runtime_dir, std::string_view script,
                    std::string_view manifest);

// Fetches, checks and starts the installer; the user's message either way.
std::expected<std::string, std::string> install_update(Engine& engine);

// The body of the maintenance loop's manifest-check thread; clears the check flag.
void check_update_manifest(Engine& engine);

// The body of the automatic-install thread.
void auto_install_update(Engine& engine);

// The text `update_now` shows.
std::string update_now_text(Engine& engine);

}  // namespace veldrune
