// The index of one synced folder: what this computer last knew of every path in it, the
// generation number that changes with it, and the two files that keep it between runs
// ("index/<id>.json" and the root marker "index/<id>.root" in the sync folder).
//
// Times in the index are nanoseconds since 1970 rounded down to 100 ns; two times less than
// 1.5 s apart are the same time, so file systems with coarse clocks agree with fine ones.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/sync/index_entry.hpp"
#include "core/time.hpp"

namespace veldrune {

using SyncLog = std::function<void(const std::string&)>;

// ---- the time unit ----

inline constexpr std::int64_t kSameTimeNs = 1'500'000'000;

// Nanoseconds since 1970 rounded down (towards minus infinity) to 100 ns; saturates instead of
// overflowing for times beyond the 64-bit range.
std::int64_t ns100(const std::timespec& time);
std::int64_t now_ns100();
// Less than 1.5 s apart; a difference that overflows is not the same time.
bool same_time(std::int64_t a, std::int64_t b);
// A base other than 0 that is the same time as `time`.
bool base_matches(std::int64_t base, std::int64_t time);
// The modification time of a status in the index unit.
std::int64_t modified_ns100(const struct stat& st);

// What this computer last saw on disk of an indexed file. A file whose size, modification
// time, change time or inode differs from its stamp changed here since it was indexed, even
// when its size and time look the same within 1.5 s (a second edit of the same length, or a
// copy restored with its old time).
struct DiskStamp {
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // index unit, exact
  std::int64_t ctime = 0;  // index unit
  std::uint64_t inode = 0;
  bool operator==(const DiskStamp&) const = default;
};
DiskStamp disk_stamp(const struct stat& st);

// ---- the index ----

// When the watcher first found an indexed path gone.
struct MissingSince {
  SteadyTime seen;
  std::int64_t at = 0;  // now_ns100 of that pass
};

// A file the watcher found but could not record yet because it changed within 1.5 s of the
// pass (or is dated in the future). Once its stamp stayed the same for 1.5 s it counts as
// settled.
struct UnsettledFile {
  DiskStamp stamp;
  SteadyTime since;
};

struct FolderIndex {
  bool root_known = false;
  std::uint64_t root = 0;  // inode of the folder's root as last recorded
  std::optional<SteadyTime> last_scan;
  std::map<std::string, IndexEntry> files;  // relative path -> entry
  // Live file entries -> what this computer saw of them on disk; an entry without a stamp
  // (from an older index file) is compared by its size and time.
  std::map<std::string, DiskStamp> stamps;
  std::map<std::string, MissingSince> missing_since;
  std::map<std::string, UnsettledFile> unsettled;
  // Names of the temporary files that transfers under way write; the scan removes others.
  std::set<std::string> receiving;
  std::int64_t gen = 0;
  bool dirty = false;
  bool stopped = false;  // the folder's sync ended: nothing is saved, scanned or applied

  // gen + 1 (staying at the largest value) or now_ns100, whichever is larger; marks dirty.
  void bump_gen();
  // Stores an entry with what the disk holds for it (a file's stamp, none for anything else)
  // and bumps the generation.
  void record(const std::string& path, IndexEntry entry,
              std::optional<DiskStamp> stamp = std::nullopt);
  // Whether the disk's file at `path` is still the indexed version.
  bool unchanged_on_disk(const std::string& path, const DiskStamp& disk) const;
};

// Where one folder's index lives and how its lines are labelled.
struct IndexPlace {
  std::filesystem::path sync_dir;
  std::string id;
  std::string label;
  SyncLog log;

  // Logs `text` under the folder's label, when there is a log.
  void log_line(const std::string& text) const;
};

// Reads "index/<id>.json" and the root marker. A missing file gives an empty index; a file
// that cannot be read or parsed, or any bad entry, gives an empty index and the line
// "[{label}] index unreadable, starting fresh: {error}". A gen of 0 becomes now_ns100.
FolderIndex load_folder_index(const IndexPlace& place);

// The index file's contents: {"gen":..,"files":{path: full entry, ...}}, paths in UTF-16
// order; a file's entry also holds its stamp as "l": [size, mtime, ctime, inode]. Other
// computers never see stamps. read_index_text is its reader (errors as the log line shows
// them; a stamp it cannot read is left out).
std::string index_file_text(const FolderIndex& index);
struct IndexFileContents {
  std::int64_t gen = 0;
  std::map<std::string, IndexEntry> files;
  std::map<std::string, DiskStamp> stamps;
};
std::expected<IndexFileContents, std::string> read_index_text(std::string_view text);

// The root marker's digits (one optional leading "+"); none for anything else.
std::optional<std::uint64_t> read_root_marker(std::string_view text);

// Writes the index (through "{path}.tmp") when it is dirty and not stopped; a failure logs
// "[{label}] could not save index: {error}" and keeps it dirty.
void save_folder_index(FolderIndex& index, const IndexPlace& place);
// Records the root's inode in memory and in the marker file unless it is already recorded
// or the index is stopped; a failure logs "[{label}] could not save which folder is synced:
// {error}".
void save_root_marker(FolderIndex& index, const IndexPlace& place, std::uint64_t inode);

// The inode of the folder at `path` (links followed), or none when it is not a folder.
std::optional<std::uint64_t> root_inode(const std::string& path);

// Paths sorted in the ordinal order of their UTF-16 code units.
bool path_order(const std::string& a, const std::string& b);

}  // namespace veldrune
