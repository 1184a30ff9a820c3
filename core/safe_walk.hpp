// Opening and walking below a folder without ever following a symbolic link.
//
// Every step opens one name relative to an open folder (openat with O_NOFOLLOW), and the
// opened descriptor itself is checked (its kind, and for a walk the same file as the entry
// that was listed), so a link swapped in between a look and an open is never followed and
// nothing outside the folder is read or written. Errors are errno values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace veldrune {

// The folder `name` inside the open folder `dir` (AT_FDCWD: relative to the current folder,
// or an absolute path whose last component must not be a link). ENOTDIR for anything else.
std::expected<UniqueFd, int> open_dir_at(int dir, std::string_view name);
// The regular file `name` inside `dir`, for reading. Opening never blocks (a FIFO is refused
// with EINVAL without waiting for a writer).
std::expected<UniqueFd, int> open_regular_at(int dir, std::string_view name);

// Follows `components` one by one below the open folder: every component but the last must be
// a folder, the last a folder (`want_dir`) or a regular file. No component may be a link.
std::expected<UniqueFd, int> open_beneath(int dir, std::span<const std::string> components,
                                          bool want_dir);

// Makes the folder `name` inside `dir` when it is missing and opens it (a link in its place
// is refused).
std::expected<UniqueFd, int> make_dir_at(int dir, std::string_view name);
// Creates the regular file `name` inside `dir` for writing (mode 0644 before the umask): a
// new one only (EEXIST otherwise) when `exclusive`, else an existing one is truncated. A
// link in its place is refused.
std::expected<UniqueFd, int> create_file_at(int dir, std::string_view name, bool exclusive);

// Whole seconds since 1970 of the modification time; 0 when earlier.
std::int64_t modified_unix_secs(const struct stat& info);

struct WalkEntry {
  std::string path;  // the prefix, "/" and the names below it
  bool dir = false;
  std::uint64_t size = 0;  // regular files only
  std::int64_t mtime = 0;  // modified_unix_secs
};

// Folders deeper than this below the walked one are left out.
inline constexpr std::size_t kMaxWalkDepth = 256;

// Walks the open folder: the entries of each folder sorted by name (byte order); names that
// `name_ok` refuses are skipped; a folder is visited, then walked; a regular file is visited;
// links and other kinds are skipped, as is whatever cannot be read or changed kind between
// the listing and the open.
void walk_folder(int dir, std::string_view prefix,
                 const std::function<bool(std::string_view name)>& name_ok,
                 const std::function<void(const WalkEntry&)>& visit);

}  // namespace veldrune
