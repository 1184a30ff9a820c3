#include "core/sync/sync_rules.hpp"

#include <algorithm>

#include "core/sync/folder_scan.hpp"

namespace veldrune {
namespace {

constexpr std::int64_t kSameTimeEdge = kSameTimeNs - 1;  // 1,499,999,999 ns

bool is_folder_deletion(const IndexEntry& e) { return e.d && e.dir; }

std::size_t parts_of(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

}  // namespace

bool descends_from(const IndexEntry& later, const IndexEntry& earlier) {
  return later.b != 0 && later.b == earlier.m;
}

namespace {

// Two live files: history first, then time, size and exact time.
bool newer_file(const IndexEntry& l, const IndexEntry& r) {
  const bool r_from_l = descends_from(r, l);
  const bool l_from_r = descends_from(l, r);
  if (r_from_l != l_from_r) return r_from_l;
  const __int128 diff = static_cast<__int128>(r.m) - l.m;
  if (diff > kSameTimeEdge) return true;
  if (diff < -kSameTimeEdge) return false;
  if (r.s != l.s) return r.s > l.s;
  // Of one size within 1.5 s, the later one to the 100 ns; the same size at the same 100 ns is
  // the same version, copied with its time.
  return r.m > l.m;
}

}  // namespace

bool should_apply(const std::optional<IndexEntry>& local, const IndexEntry& remote) {
  // Unknown here: a deletion record of nothing.
  const IndexEntry l = local.value_or(IndexEntry{std::nullopt, 0, 0, 0, true, false});
  if (remote.d) {
    if (l.d) return false;
    if (l.dir) return remote.m > l.m;
    if (base_matches(l.b, remote.m)) return false;  // the local file came after that deletion
    return remote.m > std::max(l.m, l.b);
  }
  if (remote.dir) return l.d && remote.m > l.m;
  if (l.dir && !l.d) return false;
  if (l.d) {
    const std::int64_t newest = std::max(remote.m, remote.b);
    if (!local) return newest >= 0;
    return base_matches(remote.b, l.m) || newest >= l.m;
  }
  return newer_file(l, remote);
}

bool keep_before_replacing(const IndexEntry& local, const IndexEntry& incoming,
                           const std::string& node_id) {
  if (local.d || local.dir) return false;
  if (local.o == node_id && !descends_from(incoming, local)) return true;
  return static_cast<__int128>(incoming.m) - local.m < -kSameTimeEdge;
}

bool adopt_peer_base(const IndexEntry& local, const IndexEntry& remote) {
  return !local.d && !local.dir && !remote.d && !remote.dir && local.s == remote.s &&
         local.m == remote.m && local.b < remote.b;
}

std::vector<std::size_t> work_list(const std::vector<std::pair<std::string, IndexEntry>>& remote,
                                   const std::map<std::string, IndexEntry>& local) {
  std::vector<std::size_t> first;
  std::vector<std::size_t> last;
  for (std::size_t i = 0; i < remote.size(); ++i) {
    const auto& [path, entry] = remote[i];
    if (!is_syncable_path(path, entry.dir)) continue;
    auto it = local.find(path);
    std::optional<IndexEntry> mine =
        it == local.end() ? std::nullopt : std::optional<IndexEntry>(it->second);
    if (!should_apply(mine, entry)) continue;
    (is_folder_deletion(entry) ? last : first).push_back(i);
  }
  auto path_of = [&remote](std::size_t i) -> const std::string& { return remote[i].first; };
  std::sort(first.begin(), first.end(),
            [&](std::size_t a, std::size_t b) { return path_order(path_of(a), path_of(b)); });
  std::sort(last.begin(), last.end(), [&](std::size_t a, std::size_t b) {
    const std::size_t pa = parts_of(path_of(a));
    const std::size_t pb = parts_of(path_of(b));
    if (pa != pb) return pa > pb;
    return path_order(path_of(a), path_of(b));
  });
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

std::optional<IndexEntry> refresh_entry(FolderIndex& index, const std::string& path,
                                        const DiskState& disk, const std::string& node_id) {
  auto it = index.files.find(path);
  const IndexEntry* old = it == index.files.end() ? nullptr : &it->second;
  switch (disk.kind) {
    case DiskState::folder:
      if (!old || old->d || !old->dir) {
        index.record(path, IndexEntry{node_id, 0, now_ns100(), 0, false, true});
      }
      break;
    case DiskState::file:
      if (!index.unchanged_on_disk(path, disk.stamp)) {
        const std::int64_t base = old && !old->dir ? old->m : 0;
        index.record(path,
                     IndexEntry{node_id, disk.stamp.size, disk.stamp.mtime, base, false, false},
                     disk.stamp);
      } else if (!index.stamps.contains(path)) {
        index.stamps.emplace(path, disk.stamp);  // learnt, not changed: the version stays
        index.dirty = true;
      }
      break;
    case DiskState::nothing:
      if (old && !old->d) {
        index.record(path, IndexEntry{node_id, 0, now_ns100(), 0, true, old->dir});
      }
      break;
    case DiskState::unknown:
      break;
  }
  it = index.files.find(path);
  if (it == index.files.end()) return std::nullopt;
  return it->second;
}

std::chrono::seconds retry_delay(std::uint32_t failures) {
  return std::chrono::seconds(5 << std::min<std::uint32_t>(failures, 5));
}

}  // namespace veldrune
