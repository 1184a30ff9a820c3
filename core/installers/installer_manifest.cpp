#include "core/installers/installer_manifest.hpp"

#include <botan/sha2_32.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/release_signature.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

namespace {

// Files remembered at most; each replaced file leaves one stale entry behind.
constexpr std::size_t kMaxCheckedInstallers = 64;

std::string hex_of(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool is_hex(std::string_view text) {
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

bool digest_matches(const Sha256Digest& digest, const InstallerEntry& entry) {
  return !has_sha256(entry) || eq_ignore_ascii_case(hex_of(digest), *entry.sha256);
}

bool size_matches(std::uint64_t size, const InstallerEntry& entry) {
  return !entry.size || *entry.size == 0 || *entry.size == size;
}

}  // namespace

std::vector<InstallerEntry> parse_installer_manifest(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return {};
  auto files = parsed->find("files");
  if (files == parsed->end() || !files->is_array()) return {};
  std::vector<InstallerEntry> entries;
  for (const auto& item : *files) {
    if (!item.is_object()) return {};
    InstallerEntry entry;
    for (auto [key, field] : {std::pair{"os", &entry.os}, std::pair{"arch", &entry.arch},
                              std::pair{"kind", &entry.kind}, std::pair{"file", &entry.file}}) {
      auto value = item.find(key);
      if (value == item.end() || !value->is_string()) return {};
      *field = value->get<std::string>();
    }
    if (auto size = item.find("size"); size != item.end()) {
      if (!size->is_number_unsigned()) return {};
      entry.size = size->get<std::uint64_t>();
    }
    if (auto sha = item.find("sha256"); sha != item.end() && sha->is_string()) {
      entry.sha256 = sha->get<std::string>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool has_sha256(const InstallerEntry& entry) {
  return entry.sha256 && entry.sha256->size() == 64 && is_hex(*entry.sha256);
}

std::optional<SignedManifest> read_signed_manifest(const std::filesystem::path& folder,
                                                   const Ed25519PublicKey& key) {
  auto text = read_file(folder / kInstallerManifestName);
  auto signature = read_file(folder / kInstallerSignatureName);
  if (!text || !signature) return std::nullopt;
  if (!release_signature_valid(as_bytes(*text), *signature, key)) return std::nullopt;
  SignedManifest manifest{.text = std::move(*text), .entries = {}};
  for (auto& entry : parse_installer_manifest(manifest.text)) {
    if (has_sha256(entry)) manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

std::vector<InstallerEntry> read_installer_manifest(const std::filesystem::path& folder,
                                                    const Ed25519PublicKey& key) {
  auto manifest = read_signed_manifest(folder, key);
  return manifest ? std::move(manifest->entries) : std::vector<InstallerEntry>{};
}

const InstallerEntry* find_installer(const std::vector<InstallerEntry>& entries,
                                     std::string_view file) {
  for (const auto& entry : entries) {
    if (entry.file == file) return &entry;
  }
  return nullptr;
}

std::string sha256_hex(std::string_view bytes) { return hex_of(sha256(bytes)); }

bool installer_bytes_ok(std::string_view bytes, const InstallerEntry& entry) {
  return size_matches(bytes.size(), entry) && digest_matches(sha256(bytes), entry);
}

bool installer_fd_ok(int fd, const InstallerEntry& entry) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!size_matches(static_cast<std::uint64_t>(info.st_size), entry)) return false;
  if (!has_sha256(entry)) return true;
  Botan::SHA_256 hash;
  std::array<std::uint8_t, 64 * 1024> buffer;
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  Sha256Digest digest;
  hash.final(digest.data());
  return size_matches(static_cast<std::uint64_t>(offset), entry) && digest_matches(digest, entry);
}

bool installer_file_ok(const std::filesystem::path& path, const InstallerEntry& entry) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && installer_fd_ok(fd.get(), entry);
}

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         same_time(a.st_ctim, b.st_ctim);
}

}  // namespace

CheckedInstallers::CheckedInstallers(Clock now) : now_(std::move(now)) {}

timespec CheckedInstallers::coarse_wall_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool CheckedInstallers::fd_ok(int fd, const InstallerEntry& entry) {
  if (!has_sha256(entry)) return installer_fd_ok(fd, entry);
  const std::string sha = ascii_lower(*entry.sha256);
  const timespec started = now_();
  struct stat before_read {};
  if (::fstat(fd, &before_read) != 0 || !S_ISREG(before_read.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(before_read.st_size);
  const std::pair key{before_read.st_dev, before_read.st_ino};
  {
    std::lock_guard lock(lock_);
    auto it = checked_.find(key);
    if (it != checked_.end() && it->second.size == size &&
        same_time(it->second.changed, before_read.st_ctim) && it->second.sha256 == sha) {
      return size_matches(size, entry);
    }
  }
  if (!installer_fd_ok(fd, entry)) return false;
  // Remembered only when nothing changed while it was read, and its last change lies in an
  // earlier tick than the check: a later change then stamps a later time.
  struct stat after_read {};
  if (::fstat(fd, &after_read) != 0 || !same_file_state(before_read, after_read) ||
      !before(before_read.st_ctim, started)) {
    return true;
  }
  std::lock_guard lock(lock_);
  if (checked_.size() >= kMaxCheckedInstallers) checked_.clear();
  checked_[key] = Stamp{size, before_read.st_ctim, sha};
  return true;
}

}  // namespace veldrune
