// The rules of a sync pass with another computer: which of its entries win over the local
// ones, the order in which they are applied, how a local entry is brought up to date with the
// disk before a decision, and how long to wait after a failed exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sync/folder_index.hpp"
#include "core/sync/folder_paths.hpp"

namespace veldrune {

// Whether the peer's entry `remote` replaces the local one (none: never known here).
//
// Between two versions of a file, history decides first: a version made from the other one
// (its base is exactly the other's time) is the later one, whatever the clocks say, so a copy
// restored with its old time travels. Two versions made apart from each other compare by
// time; within 1.5 s by size, then by the exact time, so that of two different versions
// exactly one side takes the other's, even when both are of one size. One size at one time
// to the 100 ns is one version.
bool should_apply(const std::optional<IndexEntry>& local, const IndexEntry& remote);

// `later` was made from `earlier`: its base is exactly the earlier version's time.
bool descends_from(const IndexEntry& later, const IndexEntry& earlier);

// Whether the live local file `local` goes to Recovered files before `incoming` replaces it:
// when it was made here and the incoming version was not made from it, or when the incoming
// version is dated before it (a restore elsewhere brings back an older copy).
bool keep_before_replacing(const IndexEntry& local, const IndexEntry& incoming,
                           const std::string& node_id);

// Both are the same live file (same size, same time to the 100 ns) and the peer knows an older
// base: the local entry takes the peer's base, so that a later edit on either side descends
// from it. Two versions only within 1.5 s of each other may be two edits; they keep theirs.
bool adopt_peer_base(const IndexEntry& local, const IndexEntry& remote);

// The peer's entries this computer should apply, as positions in `remote`, in order:
// everything but folder deletions by path (UTF-16 order, so a folder comes before what is in
// it), then folder deletions, deepest first. Only paths is_syncable_path accepts are taken.
std::vector<std::size_t> work_list(const std::vector<std::pair<std::string, IndexEntry>>& remote,
                                   const std::map<std::string, IndexEntry>& local);

// The local entry as the disk has it now (the caller holds the index lock): a folder, file or
// gap on disk that the index does not show yet is recorded, made by `node_id`; a file counts
// as changed when its stamp differs from the indexed one. Returns the entry, or none when
// there is neither an entry nor anything on disk.
std::optional<IndexEntry> refresh_entry(FolderIndex& index, const std::string& path,
                                        const DiskState& disk, const std::string& node_id);

// The wait after `failures` failed exchanges in a row (1 or more): 10, 20, 40, 80, then 160 s.
std::chrono::seconds retry_delay(std::uint32_t failures);

// The largest file a peer may announce (2^40 bytes).
inline constexpr std::int64_t kMaxSyncedFileSize = std::int64_t{1} << 40;

}  // namespace veldrune
