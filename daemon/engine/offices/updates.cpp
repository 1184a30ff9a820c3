#include "daemon/engine/offices/updates.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <vector>

#include "core/crypto.hpp"  // as_bytes
#include "core/discovery/discovery.hpp"
#include "core/engine_lists.hpp"
#include "core/files.hpp"
#include "core/installers/installer_manifest.hpp"
#include "core/release_signature.hpp"
#include "core/unique_fd.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/offices/release_site.hpp"
#include "daemon/engine/os_helpers.hpp"
#include "daemon/engine/state.hpp"
#include "daemon/engine/state_sections.hpp"
#include "daemon/linux/child_process.hpp"
#include "daemon/paths.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;

constexpr auto kPackageQueryLimit = std::chrono::seconds(10);
// A failed check is retried an hour later: the next check is due 12 hours after the last.
constexpr auto kFailedCheckAge = std::chrono::hours(11);

constexpr const char* kSettingsApp = "Veldrune";
constexpr const char* kOtherChannel =
    "This copy is updated by the Microsoft Store or your system's software updates.";
constexpr const char* kBadDownload = "The installer didn't download properly. Try again later.";
constexpr const char* kUpdating = "Updating\u2026 Veldrune restarts in a moment.";

// Reasons a signed release is refused, beside the signature reasons.
constexpr const char* kNoVersion = "missing its version";
constexpr const char* kNotNewer = "not newer than this build";
constexpr const char* kOtherScript = "not the installer the download list names";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Creates the file (never through a link, never over an existing one) and writes it whole.
std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes,
                                                mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno_text(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

bool package_owns(const fs::path& path) {
  ChildRun run;
  run.keep_output = false;
  run.time_limit = kPackageQueryLimit;
  auto result = run_child({"dpkg-query", "--search", path.string()}, run);
  return result && !result->timed_out && result->exit_code == 0;
}

bool can_write_in(const fs::path& folder) {
  fs::path probe = folder / fmt::format(".veldrune-write-{}", ::getpid());
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  fd.reset();
  (void)::unlink(probe.c_str());
  return true;
}

std::optional<fs::path> running_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

ChannelProbe system_probe() {
  auto executable = running_executable();
  return ChannelProbe{
      .env = [](const char* name) { return env_var(name); },
      .executable = executable,
      .install_root = executable ? app_bundle_path(*executable) : std::nullopt,
      .package_owned = package_owns,
      .can_write_in = can_write_in,
  };
}

FetchBody engine_fetch(Engine& engine) {
  return [&engine](const std::string& url) -> std::expected<std::string, std::string> {
    auto reply = engine.http->run_json_request("GET", url, std::nullopt);
    if (!reply) return std::unexpected(reply.error());
    if (!is_2xx(reply->status)) return std::unexpected(fmt::format("HTTP {}", reply->status));
    return std::move(reply->body);
  };
}

std::function<void(const std::string&)> engine_log(Engine& engine) {
  return [&engine](const std::string& line) { engine.log(line); };
}

}  // namespace

// ---- install channel ----

std::optional<fs::path> app_bundle_path(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  std::error_code error;
  if (folder.empty() || !fs::is_regular_file(folder / kSettingsApp, error)) return std::nullopt;
  return folder;
}

std::string detect_install_channel(const ChannelProbe& probe) {
  if (probe.env("FLATPAK_ID")) return "flatpak";
  if (auto snap = probe.env("SNAP_NAME"); snap && !snap->empty()) return "snap";
  if (!probe.executable || !probe.install_root) return "none";
  const std::string path = probe.executable->string();
  if (path.find("/target/") != std::string::npos) return "none";
  if ((path.starts_with("/usr/") || path.starts_with("/opt/")) &&
      probe.package_owned(*probe.executable)) {
    return "system";
  }
  return probe.can_write_in(*probe.install_root) ? "one_click" : "none";
}

std::string install_channel(bool test_platform) {
  if (test_platform) {
    auto value = env_var("VELDRUNE_TEST_CHANNEL").value_or("");
    for (const char* known : {"one_click", "system", "store", "app_installer"}) {
      if (value == known) return value;
    }
    return "none";
  }
  static const std::string detected = detect_install_channel(system_probe());
  return detected;
}

std::string update_mode(Engine& engine) {
  if (!channel_can_self_update(install_channel(engine.test_platform))) return "tell";
  std::shared_lock lock(engine.config->lock);
  const std::string& mode = engine.config->value.Updates;
  return mode == "auto" || mode == "off" ? mode : "tell";
}

// ---- newest version ----

bool is_plain_version(std::string_view text) {
  if (text.empty()) return false;
  bool digit_before = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

NewestVersion newest_known_version(Engine& engine) {
  NewestVersion best{kVersionText, "", false};
  for (const PeerInfo& peer : all_peers(engine.peer_tables)) {
    if (is_plain_version(peer.ver) && version_is_newer(peer.ver, best.version)) {
      best = {peer.ver, peer.machine_name, false};
    }
  }
  std::string found;
  {
    std::lock_guard lock(engine.maintenance.update_check_mutex);
    found = engine.maintenance.update_check.newest_found;
  }
  if (version_is_newer(found, best.version)) {
    best = {found, release_site(engine.test_platform).display_name, true};
  }
  return best;
}

// ---- signed downloads ----

std::expected<std::string, std::string> fetch_signed(const std::string& address,
                                                     const Ed25519PublicKey& key,
                                                     const FetchBody& get) {
  auto file = get(address);
  if (!file) return std::unexpected(kUnreachable);
  auto signature = get(address + ".sig");
  if (!signature) return std::unexpected(kNotSigned);
  if (!release_signature_valid(as_bytes(*file), *signature, key)) {
    return std::unexpected(kNotSignedByKey);
  }
  return std::move(*file);
}

std::string update_failure_text(const std::string& reason, const std::string& site_name,
                                const std::function<void(const std::string&)>& log) {
  if (reason == kUnreachable) {
    return site_name + " can't be reached. Check the internet connection.";
  }
  log(fmt::format("[Update] Not updating: the installer or the download list is {}.", reason));
  return "The update didn't check out, so it wasn't installed. Try again later.";
}

// ---- the release ----

std::expected<void, std::string> check_release(std::string_view script, std::string_view manifest,
                                               std::string_view this_version) {
  auto doc = nlohmann::json::parse(manifest, nullptr, false);
  if (!doc.is_object()) return std::unexpected(kNoVersion);
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return std::unexpected(kNoVersion);
  if (!version_is_newer(version->get<std::string>(), this_version)) {
    return std::unexpected(kNotNewer);
  }
  auto named = doc.find("script_sha256");
  if (named == doc.end() || !named->is_string() ||
      named->get<std::string>() != sha256_hex(script)) {
    return std::unexpected(kOtherScript);
  }
  return {};
}

std::expected<std::pair<fs::path, fs::path>, std::string> write_release_files(
    const fs::path& runtime_dir, std::string_view script, std::string_view manifest) {
  std::string pattern = (runtime_dir / "veldrune-update-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(errno_text(errno));
  const fs::path folder(name.data());
  // A folder left half written is of no use to anyone.
  auto fail =
      [&](const std::string& error) -> std::expected<std::pair<fs::path, fs::path>, std::string> {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return std::unexpected(error);
  };
  const int pid = ::getpid();
  fs::path script_path = folder / fmt::format("veldrune-update-{}.sh", pid);
  fs::path manifest_path = folder / fmt::format("veldrune-update-{}.json", pid);
  if (auto written = write_new_file(script_path, script, 0700); !written) {
    return fail(written.error());
  }
  if (auto written = write_new_file(manifest_path, manifest, 0600); !written) {
    return fail(written.error());
  }
  return std::pair{script_path, manifest_path};
}

std::expected<std::string, std::string> install_update(Engine& engine) {
  if (install_channel(engine.test_platform) != "one_click") {
    return std::unexpected(kOtherChannel);
  }
  const ReleaseSite site = release_site(engine.test_platform);
  const FetchBody get = engine_fetch(engine);
  auto refused = [&](const std::string& reason) {
    return std::unexpected(update_failure_text(reason, site.display_name, engine_log(engine)));
  };
  auto script = fetch_signed(site.install_script, site.key, get);
  if (!script) return refused(script.error());
  auto manifest = fetch_signed(site.update_manifest, site.key, get);
  if (!manifest) return refused(manifest.error());
  if (!script->starts_with("#!/bin/sh")) return std::unexpected(kBadDownload);
  if (auto checked = check_release(*script, *manifest, kVersionText); !checked) {
    return refused(checked.error());
  }

  auto runtime_dir = env_var("XDG_RUNTIME_DIR");
  if (!runtime_dir || !fs::path(*runtime_dir).is_absolute()) {
    return std::unexpected(
        "XDG_RUNTIME_DIR is not set, so there is no private folder to run "
        "the installer from.");
  }
  auto files = write_release_files(*runtime_dir, *script, *manifest);
  if (!files) return std::unexpected(files.error());

  engine.log(fmt::format("[Update] Updating from {} with the installer from {}.", kVersionText,
                         site.display_name));
  std::vector<std::pair<std::string, std::string>> env;
  if (auto executable = running_executable()) {
    if (auto root = app_bundle_path(*executable)) env.emplace_back("VELDRUNE_APP", root->string());
  }
  env.emplace_back("HALVEK_MANIFEST", files->second.string());
  // The installer outlives this engine, so its own shell takes the private folder away once
  // the installer has run. The paths are arguments, never part of the command text.
  const fs::path folder = files->first.parent_path();
  const std::vector<std::string> command = {
      "/bin/sh",
      "-c",
      "/bin/sh \"$1\"; status=$?; rm -rf -- \"$2\"; exit $status",
      "veldrune-update",
      files->first.string(),
      folder.string()};
  if (auto started = start_detached(command, env); !started) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return std::unexpected(started.error());
  }
  return kUpdating;
}

void check_update_manifest(Engine& engine) {
  const ReleaseSite site = release_site(engine.test_platform);
  std::optional<std::string> version;
  auto manifest = fetch_signed(site.update_manifest, site.key, engine_fetch(engine));
  if (!manifest) {
    if (manifest.error() != kUnreachable) {
      engine.log(fmt::format("[Update] {} ignored: {}.", site.update_manifest, manifest.error()));
    }
  } else {
    auto doc = nlohmann::json::parse(*manifest, nullptr, false);
    if (doc.is_object() && doc.contains("version") && doc["version"].is_string()) {
      version = doc["version"].get<std::string>();
    }
  }
  {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(engine.maintenance.update_check_mutex);
    engine.maintenance.update_check = version
                                          ? UpdateCheckState{now, *version}
                                          : UpdateCheckState{now - kFailedCheckAge, kVersionText};
  }
  engine.maintenance.update_checking.store(false);
  schedule_state_write(engine);
}

void auto_install_update(Engine& engine) {
  auto installed = install_update(engine);
  if (!installed) {
    engine.log(fmt::format("[Update] Automatic install didn't start: {}", installed.error()));
  }
}

std::string update_now_text(Engine& engine) {
  auto installed = install_update(engine);
  return installed ? *installed : installed.error();
}

}  // namespace veldrune
