// Keeping a folder's index in step with the disk: the ignore rules, the scan of the whole
// folder and the watch pass around it.
//
// A pass records new and changed files and folders at once, but a path turns into a deletion
// record only after two passes at least 1.5 s apart found it missing, and never while the
// folder looks empty or is not the folder that was synced. Links are neither synced nor
// deleted, and nothing below an unreadable folder is ever taken for deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/sync/folder_index.hpp"

namespace veldrune {

// ---- ignore rules ----

// Folders never entered: ".git", "node_modules", "$RECYCLE.BIN", "System Volume Information",
// ".Trashes", ".Spotlight-V100", ".fseventsd" (exact, case-sensitive).
bool is_ignored_folder_name(std::string_view name);
// Files never synced: system litter, office lock files, and temporary names (ours among them,
// ".veldrune-tmp-..."); the suffixes ".tmp", ".crdownload", ".part", ".partial", ".download"
// are tested on the lower-cased name.
bool is_ignored_name(std::string_view name);
// The prefix of the names of files being received.
inline constexpr std::string_view kTempPrefix = ".veldrune-tmp-";
// A name this program gives a file it receives: the prefix and 12 lowercase hex digits.
bool is_own_temp_name(std::string_view name);

// A path another computer names may be synced: it passes is_safe_relative_path, is valid
// UTF-8, no folder along it is an ignored folder, and its last part passes the rule for its
// kind (a folder name for a folder, is_ignored_name for anything else).
bool is_syncable_path(std::string_view path, bool is_folder);

// ---- the scan ----

struct ScanResult {
  std::unordered_set<std::string> seen;  // found on disk, or kept as they are
  std::set<std::string> skip;            // nothing at or below these may count as deleted
  bool changed = false;                  // an entry was written
  bool young = false;                    // something must be looked at again soon
  // When young: how long until the first young file can be recorded.
  std::chrono::nanoseconds settles_in = std::chrono::nanoseconds::max();
  std::size_t stale_removed = 0;  // temporary files of transfers that ended unfinished
};

// (path, is folder) of the live entries that were not seen and lie at or below no skip path.
std::vector<std::pair<std::string, bool>> missing_entries(
    const std::map<std::string, IndexEntry>& files, const ScanResult& scan);

// Scans the open folder `root` (the top of the synced folder) into the index's entries:
// new folders and files are written at once (files once their time is 1.5 s old, or
// unchanged for 1.5 s), entries made by `node_id`, folders stamped `pass_time`. Temporary files
// of ours that no transfer under way holds (index.receiving) are removed: a transfer that was
// cut off, by a crash or a kill, leaves nothing behind in the user's folder (only when `tidy`:
// a look into a folder that may not be the synced one changes nothing there). False when the
// top level could not be listed to the end.
bool scan_folder(int root, FolderIndex& index, const std::string& node_id, std::int64_t pass_time,
                 SteadyTime now, ScanResult& result, bool tidy);

// ---- the watch pass ----

struct WatchPassInput {
  std::string path;  // the folder root
  std::string node_id;
  IndexPlace place;
  std::chrono::milliseconds young_wait{2000};  // the longest wait for another look
  std::function<SteadyTime()> steady_clock;    // the monotonic clock; tests step their own
};

struct WatchPassResult {
  bool ran = false;      // the folder was there and the index not stopped
  bool changed = false;  // the index changed (and was saved)
  // When set: scan again after this long: when the first young file or fresh disappearance
  // can be recorded, at most young_wait.
  std::optional<std::chrono::milliseconds> again_after;
};

// One pass over the folder under its locked index (the caller holds the lock). Logs the
// replaced-folder, not-the-folder and empty-folder lines through the place's log.
WatchPassResult watch_pass(FolderIndex& index, const WatchPassInput& input);

}  // namespace veldrune
