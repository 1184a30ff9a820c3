// The list of installers a copy of Veldrune hands out on the local network ("manifest.json"
// in an installers folder) and the checks a file on disk must pass before it is handed out.
// Only a list signed with the update key is believed, and only its entries that name a
// SHA-256: a file is never served on the strength of its name alone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/account/ed25519.hpp"

namespace veldrune {

struct InstallerEntry {
  std::string os;    // "windows", "macos" or "linux"
  std::string arch;  // "x64", "arm64", "aarch64", ...
  std::string kind;  // "dmg", "deb", "rpm", "flatpak", or any text for Windows
  std::string file;  // the name on the download site and in the folders
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  friend bool operator==(const InstallerEntry&, const InstallerEntry&) = default;
};

inline constexpr const char* kInstallerManifestName = "manifest.json";
inline constexpr const char* kInstallerSignatureName = "manifest.json.sig";

// The entries of a manifest text. One entry lacking a required text, or with a `size` that is
// not an unsigned integer, makes the whole list unusable (empty); so does text that is not a
// JSON object with a `files` list. Unknown keys are ignored.
std::vector<InstallerEntry> parse_installer_manifest(std::string_view text);

// Whether the entry names a SHA-256 of exactly 64 hexadecimal digits.
bool has_sha256(const InstallerEntry& entry);

// The verified manifest of a folder: "{folder}/manifest.json" whose detached signature
// "{folder}/manifest.json.sig" verifies under `key`, with the bytes that were checked.
struct SignedManifest {
  std::string text;                     // the manifest file as signed
  std::vector<InstallerEntry> entries;  // only those with a SHA-256
};
// None when either file is missing or the signature does not verify.
std::optional<SignedManifest> read_signed_manifest(const std::filesystem::path& folder,
                                                   const Ed25519PublicKey& key);
// The servable entries of the folder's signed manifest; empty when it is missing, unsigned
// or unusable.
std::vector<InstallerEntry> read_installer_manifest(const std::filesystem::path& folder,
                                                    const Ed25519PublicKey& key);

// The first entry whose `file` equals the name.
const InstallerEntry* find_installer(const std::vector<InstallerEntry>& entries,
                                     std::string_view file);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

// Whether the bytes match the entry: a positive `size` must equal their length, a 64-digit
// `sha256` their digest (either case).
bool installer_bytes_ok(std::string_view bytes, const InstallerEntry& entry);
// The same for an open file, read from its start without moving its file position.
bool installer_fd_ok(int fd, const InstallerEntry& entry);
// The same for a file on disk; a file that cannot be read does not match.
bool installer_file_ok(const std::filesystem::path& path, const InstallerEntry& entry);

// installer_fd_ok that reads each file once until it changes: a file that matched is known by
// its device, inode, size and change time, and matches again while all four stay the same.
// Any write, rename or replacement changes one of them. A file changed within the clock tick
// of its check could change again in that tick and keep its change time: it is not remembered
// until a check starts in a later tick.
class CheckedInstallers {
 public:
  using Clock = std::function<timespec()>;
  // `now` reads the clock the system stamps change times with (a coarse wall clock).
  explicit CheckedInstallers(Clock now = coarse_wall_clock);

  bool fd_ok(int fd, const InstallerEntry& entry);

  static timespec coarse_wall_clock();

 private:
  struct Stamp {
    std::uint64_t size = 0;
    timespec changed{};
    std::string sha256;  // lower case, as checked
  };
  Clock now_;
  std::mutex lock_;
  std::map<std::pair<dev_t, ino_t>, Stamp> checked_;  // guarded by lock_
};

}  // namespace veldrune
