// Paths under a synced folder, as the sync pass and the "get" handler use them: every access
// walks from a descriptor of the folder's root one name at a time (core/safe_path.hpp), so a
// link planted anywhere, or swapped in while a file is on its way, leads nowhere outside.
//
// Names are looked up by their exact bytes. On a file system that ignores letter case a
// lookup of "photos" also finds "Photos"; these functions tell the two apart, and fix the
// case of a folder only when the file system itself took one name for the other. On a
// case-sensitive file system two names that differ only in case stay two entries.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/folder_index.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

// The text of a refused write into a folder that is not the one that was synced.
inline constexpr std::string_view kNotTheSyncedFolder =
    "this is not the folder that was synced (a drive or share that is not there?), so nothing "
    "is written into it";

// Opens the folder's root for writing: an error text when it cannot be opened, or when the
// index records a root and the opened folder is another one (kNotTheSyncedFolder).
std::expected<UniqueFd, std::string> open_synced_root(const std::string& path,
                                                      const FolderIndex& index);

// None when the relative path may be used under the root: it passes is_safe_relative_path,
// no folder along it is a link or a file, and it does not itself name a link. Folders that
// do not exist yet are fine (they will be made). Else the entry's error: "unsafe path", or
// "a file named "{}" is in the way" for a file where a folder of the path should be.
std::optional<std::string> check_under_root(int root, std::string_view relative);

// What is inside `folder` under exactly `name`.
struct ExactChild {
  enum Kind { found, missing, unknown } kind = unknown;
  struct stat status {};
};
ExactChild find_exact_child(int folder, const std::string& name);

// What is on disk at a relative path, by exact names.
struct DiskState {
  enum Kind { nothing, folder, file, unknown } kind = nothing;
  DiskStamp stamp{};  // a file's
};
DiskState disk_state(int root, std::string_view relative);

// What is in the open folder `parent` under exactly `name`: the last step of disk_state, for
// a caller that holds the parent already.
DiskState leaf_state(int parent, const std::string& name);

// The deepest folder along `parts` below `root` that exists under exactly its name, opened,
// and how many of the parts lead to it; nothing is made. Errors: "unsafe path" for a link, "a
// file named "{}" is in the way" for anything else where a folder should be, or the file
// system's text.
struct NearestFolder {
  UniqueFd folder;
  std::size_t depth = 0;
};
std::expected<NearestFolder, std::string> open_nearest_folder(
    int root, const std::vector<std::string>& parts);

// Makes the folders along `parts` below `root` as needed and opens the last one. A folder
// that the file system found under another letter case is renamed to the exact name
// (through a temporary name). Errors: "a file named "{}" is in the way", ""{}" vanished", or
// the file system's text.
std::expected<UniqueFd, std::string> ensure_folder_path(int root,
                                                        const std::vector<std::string>& parts);

// The name under which `folder` holds the entry that the file system gives for `name` when
// that entry's own name differs from it only in letter case; none otherwise (and always none
// on a file system that keeps case apart).
std::optional<std::string> case_variant_in(int folder, const std::string& name);

// A fresh temporary name for a file being received: ".veldrune-tmp-" and 12 hex digits.
std::string temp_file_name();

}  // namespace veldrune
