// Installers fetched from the download site into the cache folder the first time somebody on
// the local network asks for one that this copy does not carry. A download is checked against
// the signed manifest's size and SHA-256 before it is moved into place, and two requests for
// one missing file share one download.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/installers/installer_manifest.hpp"

namespace veldrune {

// Fetches an address into a new file at `into`, byte for byte, refusing a body longer than
// `max_bytes`; an error text when it fails (what it wrote is then the caller's to remove).
using DownloadFunction = std::function<std::expected<void, std::string>(
    const std::string& url, const std::filesystem::path& into, std::uint64_t max_bytes)>;

// The longest installer fetched for an entry that gives no size.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{4} << 30;

// The names being downloaded now and since when; waiters block on `changed`.
struct DownloadsInProgress {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::chrono::steady_clock::time_point> names;  // guarded by lock
  std::size_t waiting = 0;  // requests waiting for another's download; guarded by lock
};

inline constexpr const char* kInstallerTempSuffix = ".veldrune-tmp";

// A name that stays inside a folder and shows: 1 to 200 of A-Z a-z 0-9 + - . _, not
// beginning with ".".
bool installer_name_ok(std::string_view name);

// The address of an installer on the site: `base` (ending in "/"), the name percent-encoded,
// and "?v=" with the first 16 digits of its SHA-256 so caches between never serve an old build.
std::string installer_address(const std::string& base, const InstallerEntry& entry);

// The checked file "{cache}/{entry.file}", downloading it when it is missing or fails the
// entry's checks. The download goes to "{name}.veldrune-tmp" in the cache and is moved into
// place only once its size and SHA-256 match. Entries without a SHA-256 are never fetched.
std::expected<std::filesystem::path, std::string> fetch_installer(
    const std::filesystem::path& cache, const InstallerEntry& entry, const std::string& base,
    const DownloadFunction& download, DownloadsInProgress& in_progress);

}  // namespace veldrune
