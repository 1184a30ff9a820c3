// Walking below a folder without ever leaving it.
//
// Every step opens the next name relative to the descriptor of the folder before it
// (openat), never through a whole path, and with O_NOFOLLOW: a symbolic link anywhere along
// the way, also one swapped in between a check and the open, is refused instead of followed.
// Each descriptor is checked with fstat for the kind it must be, so a FIFO or a device is
// never read as a file and a file is never entered as a folder.
//
// Names are single path components: not empty, not "." or "..", without "/" or NUL; anything
// else is refused with EINVAL. Failures are errno values, so callers can tell a missing name
// (ENOENT) from a link (ELOOP), something else in the way (ENOTDIR, EISDIR) or a real error;
// errno_text (core/files.hpp) gives the sentence.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"

namespace veldrune {

// A single component that may be joined to a folder.
bool is_plain_name(std::string_view name);

// "a/b/c" as {"a", "b", "c"}; empty parts are kept (and refused later as names).
std::vector<std::string> split_path(std::string_view relative);

// Opens a folder by its path as the start of a walk. Links along this path are followed:
// the folder itself is the one the user chose.
std::expected<UniqueFd, int> open_root_folder(const std::string& path);

// The folder `name` inside `folder`. ELOOP for a link, ENOTDIR for anything but a folder.
std::expected<UniqueFd, int> open_child_folder(int folder, std::string_view name);

// Walks `parts` one folder at a time from `root`; an empty list gives a copy of `root`.
std::expected<UniqueFd, int> open_folder_below(int root, std::span<const std::string> parts);

// A regular file inside `folder`, for reading. ELOOP for a link, EISDIR for a folder, EINVAL
// for any other kind; a FIFO is refused without blocking.
std::expected<UniqueFd, int> open_child_file(int folder, std::string_view name);

// A new file inside `folder`, for writing; EEXIST when anything, a link included, has the name.
std::expected<UniqueFd, int> create_child_file(int folder, std::string_view name,
                                               mode_t mode = 0666);

// A new folder inside `folder`, opened; EEXIST when the name is taken.
std::expected<UniqueFd, int> make_child_folder(int folder, std::string_view name,
                                               mode_t mode = 0777);

// The status of `name` inside `folder` without following a link.
std::expected<struct stat, int> child_status(int folder, std::string_view name);

// The names in a folder, without "." and "..", in the order the file system gives them. A
// read error part-way fails the whole listing.
std::expected<std::vector<std::string>, int> list_folder(int folder);

// Status helpers.
inline bool is_folder_status(const struct stat& st) { return S_ISDIR(st.st_mode); }
inline bool is_link_status(const struct stat& st) { return S_ISLNK(st.st_mode); }
inline bool is_file_status(const struct stat& st) { return S_ISREG(st.st_mode); }
inline bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace veldrune
