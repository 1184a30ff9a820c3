// Reading copied files from disk for their offer and their list, without ever following a
// symbolic link below what the person copied.
//
// A copied path's own folder is opened as it is (links in it lead where the person chose);
// from there every step opens one name with O_NOFOLLOW and checks the descriptor
// (core/safe_path.hpp), so a link swapped in after the copy is refused, not followed.
// Failures are errno values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/clip/file_offer.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

// Whole seconds since 1970 of the modification time; 0 when earlier.
std::int64_t modified_unix_secs(const struct stat& info);

// The status of the copied path itself (a link is reported as a link).
std::expected<struct stat, int> copied_item_status(const std::string& path);

// The copied path opened as a folder (ENOTDIR or ELOOP otherwise), checked to be the same
// file as `listed` (ESTALE when it was swapped since).
std::expected<UniqueFd, int> open_copied_folder(const std::string& path, const struct stat& listed);

// The regular file at `below` (names inside the copied path), or the copied path itself when
// `below` is empty. Every name on the way must be a real folder, the last a regular file.
std::expected<UniqueFd, int> open_copied_file(const std::string& path,
                                              std::span<const std::string> below);

// Folders deeper than this below a copied folder are left out of its walk.
inline constexpr std::size_t kMaxCopyDepth = 256;

// Appends the entries below the open folder: each folder's names sorted by bytes, names that
// are not portable skipped, a folder's entry before what it holds, regular files with their
// length; links and other kinds are skipped, as is whatever cannot be read or changed kind
// between the look and the open. Paths are the prefix, "/" and the names below.
void collect_offer_files(int folder, const std::string& prefix, std::vector<CopyEntry>& out);

}  // namespace veldrune
