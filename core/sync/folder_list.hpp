// The folders this computer syncs: their record, the file "folders.json" that lists them,
// where each folder's index lives, and the guard that decides whether a folder the user
// chose may be synced at all.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune {

namespace fs = std::filesystem;

// One synced folder.
struct SyncFolder {
  std::string id;     // shared by every computer that syncs the folder; names its index file
  std::string label;  // display name
  std::string path;   // full local path, cleaned by clean_folder_path
  std::string rel;    // path relative to the home folder, or empty
  bool operator==(const SyncFolder&) const = default;
};

// "{sync_dir}/folders.json".
fs::path folders_json_path(const fs::path& sync_dir);
// "{sync_dir}/index/{id}.json" and "{sync_dir}/index/{id}.root". The id is appended as text,
// so an id starting with "/" still names a file inside the index folder.
fs::path index_json_path(const fs::path& sync_dir, std::string_view id);
fs::path index_root_path(const fs::path& sync_dir, std::string_view id);

// The folders of a parsed "folders.json" array. Every element must be an object ("folder:
// not an object"); "id", "label", "path" and "rel" read as empty when missing or null, and
// anything else that is not a text fails with "{key}: not a string". Nothing else is
// checked; the first failing element ends the reading.
std::expected<std::vector<SyncFolder>, std::string> read_local_folders(const nlohmann::json& array);

// Writes the list, indented, with keys "id", "label", "path", "rel" in that order, through
// "folders.json.tmp" renamed over "folders.json": a failed write leaves the old file as it
// was. The error is the file system's message.
std::expected<void, std::string> save_folders_json(const fs::path& sync_dir,
                                                   const std::vector<SyncFolder>& folders);

// The list as saved in "folders.json". A missing file is an empty list. A file that cannot be
// read or parsed, holds neither an array nor null, or has a bad element is renamed to
// "folders.json.broken" (so the next save does not overwrite it), the reason goes to `log`,
// and the list is empty.
std::vector<SyncFolder> load_folders_file(const fs::path& sync_dir,
                                          const std::function<void(const std::string&)>& log);

// None when the folder at `path` may be synced, else the text to show the user. Refuses a
// blank, relative or unusable path, the whole drive, the home folder and its ancestors,
// anything overlapping `own_folder` (this program's data) or a system or program folder, a
// folder on another drive than the home folder (under /media or /mnt, or on another file
// system, named by its mount point), anything overlapping an already synced folder, and an
// existing file. Does not check that the folder exists. Comparisons ignore case per UTF-16
// unit.
std::optional<std::string> check_sync_folder(std::string_view path,
                                             const std::optional<std::string>& own_folder,
                                             const std::vector<SyncFolder>& folders,
                                             const std::optional<std::string>& home);

// True when `inner` is `outer` or lies below it, after cleaning both and ignoring case.
// False when either is blank or cannot be cleaned.
bool is_same_or_inside(std::string_view outer, std::string_view inner);

// The path below `base` ("Documents/A" for "/home/x/Documents/A" in "/home/x"), or none when
// there is no base, the path is not strictly inside it, or the rest fails
// is_safe_relative_path.
std::optional<std::string> relative_path_within(std::string_view path,
                                                const std::optional<std::string>& base);

}  // namespace veldrune
