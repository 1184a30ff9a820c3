#include "core/installers/installer_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files.hpp"
#include "core/installers/web_text.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

namespace {

// Writes the bytes to a new file at `path`; a file or link already there is removed first,
// never written through.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno_text(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> store(const std::filesystem::path& cache,
                                       const std::filesystem::path& target,
                                       std::string_view bytes) {
  if (auto made = make_private_folders(cache); !made) return made;
  auto temp = cache / (target.filename().string() + kInstallerTempSuffix);
  if (auto written = write_new_file(temp, bytes); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  // A reader that opened the old file keeps it whole; new readers see only the new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string error = errno_text(errno);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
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
  auto result = [&]() -> std::expected<std::filesystem::path, std::string> {
    auto body = download(installer_address(base, entry));
    if (!body) return std::unexpected(body.error());
    if (entry.size && *entry.size > 0 && body->size() != *entry.size) {
      return std::unexpected(
          fmt::format("{} is {} bytes, the manifest says {}", name, body->size(), *entry.size));
    }
    if (!installer_bytes_ok(*body, entry)) {
      return std::unexpected(fmt::format("{} does not match the manifest's SHA-256", name));
    }
    if (auto stored = store(cache, target, *body); !stored) return std::unexpected(stored.error());
    return target;
  }();
  {
    std::lock_guard lock(in_progress.lock);
    in_progress.names.erase(name);
  }
  in_progress.changed.notify_all();
  return result;
}

}  // namespace veldrune
