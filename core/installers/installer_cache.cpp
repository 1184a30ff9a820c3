#include "core/installers/installer_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files.hpp"
#include "core/installers/web_text.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

namespace {

std::uint64_t file_size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Downloads the entry into a temporary file of the cache and moves it into place once it
// matches the entry; the temporary file never stays behind unless its removal fails.
std::expected<void, std::string> download_checked(const std::filesystem::path& cache,
                                                  const std::filesystem::path& target,
                                                  const InstallerEntry& entry,
                                                  const std::string& base,
                                                  const DownloadFunction& download) {
  const std::string& name = entry.file;
  if (auto made = make_private_folders(cache); !made) return made;
  const auto temp = cache / (name + kInstallerTempSuffix);
  // A file or link already there is removed, never written through.
  ::unlink(temp.c_str());
  const std::uint64_t limit = entry.size && *entry.size > 0 ? *entry.size : kMaxInstallerBytes;
  auto checked = [&]() -> std::expected<void, std::string> {
    if (auto fetched = download(installer_address(base, entry), temp, limit); !fetched) {
      return fetched;
    }
    const std::uint64_t size = file_size_of(temp);
    if (entry.size && *entry.size > 0 && size != *entry.size) {
      return std::unexpected(
          fmt::format("{} is {} bytes, the manifest says {}", name, size, *entry.size));
    }
    if (!installer_file_ok(temp, entry)) {
      return std::unexpected(fmt::format("{} does not match the manifest's SHA-256", name));
    }
    UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0) {
      return std::unexpected(errno_text(errno));
    }
    // A reader that opened the old file keeps it whole; new readers see only the new one.
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
    return {};
  }();
  if (!checked) ::unlink(temp.c_str());
  return checked;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

bool installer_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string installer_address(const std::string& base, const InstallerEntry& entry) {
  std::string address = base + percent_encode(entry.file);
  if (has_sha256(entry)) address += "?v=" + entry.sha256->substr(0, 16);
  return address;
}

std::expected<std::filesystem::path, std::string> fetch_installer(
    const std::filesystem::path& cache, const InstallerEntry& entry, const std::string& base,
    const DownloadFunction& download, DownloadsInProgress& in_progress) {
  const std::string& name = entry.file;
  if (!installer_name_ok(name)) return std::unexpected(fmt::format("refusing to fetch {}", name));
  if (!has_sha256(entry)) {
    return std::unexpected(fmt::format("{} has no SHA-256 in the manifest", name));
  }
  const auto target = cache / name;
  {
    std::unique_lock lock(in_progress.lock);
    // Checked under the lock: a file being written by another request is not judged half-way.
    while (in_progress.names.contains(name)) {
      ++in_progress.waiting;
      in_progress.changed.wait(lock);
      --in_progress.waiting;
    }
    if (path_exists(target)) {
      if (installer_file_ok(target, entry)) return target;
      ::unlink(target.c_str());
    }
    in_progress.names.emplace(name, std::chrono::steady_clock::now());
  }
  auto stored = download_checked(cache, target, entry, base, download);
  std::expected<std::filesystem::path, std::string> result = target;
  if (!stored) result = std::unexpected(std::move(stored.error()));
  {
    std::lock_guard lock(in_progress.lock);
    in_progress.names.erase(name);
  }
  in_progress.changed.notify_all();
  return result;
}

}  // namespace veldrune
