#include "core/sync/folder_scan.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/safe_path.hpp"
#include "core/sync/share_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettleWait = std::chrono::milliseconds(1500);
// Another look sooner than this would find the same young file again.
constexpr auto kShortestLook = std::chrono::milliseconds(50);

constexpr std::array<std::string_view, 7> kIgnoredFolders = {
    ".git",     "node_modules",    "$RECYCLE.BIN", "System Volume Information",
    ".Trashes", ".Spotlight-V100", ".fseventsd"};
constexpr std::array<std::string_view, 4> kIgnoredNames = {".DS_Store", "Thumbs.db", "desktop.ini",
                                                           "ehthumbs.db"};
constexpr std::array<std::string_view, 4> kIgnoredPrefixes = {kTempPrefix, "~$", ".~lock.", "._"};
constexpr std::array<std::string_view, 5> kIgnoredSuffixes = {".tmp", ".crdownload", ".part",
                                                              ".partial", ".download"};

std::string lower_name(std::string_view name) {
  if (!is_ascii(name)) return to_lower_text(name);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string child_path(const std::string* parent, const std::string& name) {
  return parent ? *parent + "/" + name : name;
}

bool has_live(const std::map<std::string, IndexEntry>& files, const std::string& path) {
  auto it = files.find(path);
  return it != files.end() && !it->second.d;
}

struct Scanner {
  FolderIndex& index;
  const std::string& node_id;
  std::int64_t pass_time;
  SteadyTime now;
  ScanResult& result;
  bool tidy;  // remove stale temporary files

  // The folder's listing went through to the end.
  bool scan(int folder, const std::string* relative) {
    auto names = list_folder(folder);
    if (!names) {
      if (relative) result.skip.insert(*relative);
      return false;
    }
    for (const std::string& name : *names) {
      if (!is_valid_utf8(name)) continue;
      const std::string path = child_path(relative, name);
      auto st = child_status(folder, name);
      if (!st || is_link_status(*st)) {
        result.seen.insert(path);
        result.skip.insert(path);
      } else if (is_folder_status(*st)) {
        scan_child_folder(folder, name, path);
      } else if (is_own_temp_name(name)) {
        remove_stale_temp(folder, name, *st);
      } else {
        scan_file(name, path, *st);
      }
    }
    return true;
  }

  void scan_child_folder(int parent, const std::string& name, const std::string& path) {
    if (is_ignored_folder_name(name) || !is_safe_relative_path(path)) {
      if (has_live(index.files, path)) {
        result.seen.insert(path);
        result.skip.insert(path);
      }
      return;
    }
    result.seen.insert(path);
    auto it = index.files.find(path);
    if (it == index.files.end() || it->second.d || !it->second.dir) {
      index.files[path] = IndexEntry{node_id, 0, pass_time, 0, false, true};
      index.stamps.erase(path);
      result.changed = true;
    }
    auto child = open_child_folder(parent, name);
    if (!child) {
      result.skip.insert(path);
      return;
    }
    scan(child->get(), &path);
  }

  void scan_file(const std::string& name, const std::string& path, const struct stat& st) {
    if (is_ignored_name(name) || !is_safe_relative_path(path)) {
      if (has_live(index.files, path)) result.seen.insert(path);
      return;
    }
    result.seen.insert(path);
    const DiskStamp stamp = disk_stamp(st);
    auto it = index.files.find(path);
    if (index.unchanged_on_disk(path, stamp)) {
      if (index.stamps.try_emplace(path, stamp).second) index.dirty = true;
      index.unsettled.erase(path);
      return;
    }
    // Every write moves the modification time, so a file whose time is 1.5 s old is not
    // being written (a copy that sets an older time does so after its last write).
    std::int64_t age = 0;
    const bool old_enough =
        !__builtin_sub_overflow(pass_time, stamp.mtime, &age) && age >= kSameTimeNs;
    if (!old_enough && !settled(path, stamp)) {
      result.young = true;
      const auto wait = age >= 0 ? std::chrono::nanoseconds(kSameTimeNs - age)
                                 : std::chrono::nanoseconds(kSettleWait);
      result.settles_in = std::min(result.settles_in, wait);
      return;
    }
    index.unsettled.erase(path);
    const bool known = it != index.files.end();
    const std::int64_t base = known && !it->second.dir ? it->second.m : 0;
    index.files[path] = IndexEntry{node_id, stamp.size, stamp.mtime, base, false, false};
    index.stamps[path] = stamp;
    result.changed = true;
  }

  // A file too new to record counts as settled once it kept its stamp for the usual wait; so
  // a file dated in the future is recorded instead of asking for scans for ever.
  bool settled(const std::string& path, const DiskStamp& stamp) {
    auto [it, fresh] = index.unsettled.try_emplace(path, UnsettledFile{stamp, now});
    if (fresh || it->second.stamp != stamp) {
      it->second = UnsettledFile{stamp, now};
      return false;
    }
    return now - it->second.since >= kSettleWait;
  }

  // Our own temporary file that no transfer under way writes was left by one that ended
  // unfinished: it is never synced, so it would stay in the user's folder for good.
  void remove_stale_temp(int folder, const std::string& name, const struct stat& st) {
    if (!tidy || !is_file_status(st) || index.receiving.contains(name)) return;
    if (::unlinkat(folder, name.c_str(), 0) == 0) ++result.stale_removed;
  }
};

// Drops the watch lists of paths that are no longer in question.
void forget_unseen(FolderIndex& index, const ScanResult& scan) {
  std::erase_if(index.unsettled, [&](const auto& item) { return !scan.seen.contains(item.first); });
}

}  // namespace

bool is_own_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 12) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTempPrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_ignored_folder_name(std::string_view name) {
  return std::find(kIgnoredFolders.begin(), kIgnoredFolders.end(), name) != kIgnoredFolders.end();
}

bool is_ignored_name(std::string_view name) {
  if (std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end()) {
    return true;
  }
  for (std::string_view prefix : kIgnoredPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  const std::string lower = lower_name(name);
  for (std::string_view suffix : kIgnoredSuffixes) {
    if (std::string_view(lower).ends_with(suffix)) return true;
  }
  return false;
}

bool is_syncable_path(std::string_view path, bool is_folder) {
  if (!is_safe_relative_path(path) || !is_valid_utf8(path)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash - start);
    if (slash == std::string_view::npos) {
      return is_folder ? !is_ignored_folder_name(part) : !is_ignored_name(part);
    }
    if (is_ignored_folder_name(part)) return false;
    start = slash + 1;
  }
}

std::vector<std::pair<std::string, bool>> missing_entries(
    const std::map<std::string, IndexEntry>& files, const ScanResult& scan) {
  std::vector<std::pair<std::string, bool>> missing;
  for (const auto& [path, entry] : files) {
    if (entry.d || scan.seen.contains(path)) continue;
    bool skipped = false;
    for (std::size_t slash = path.find('/'); !skipped; slash = path.find('/', slash + 1)) {
      skipped = scan.skip.contains(path.substr(0, slash));
      if (slash == std::string::npos) break;
    }
    if (!skipped) missing.emplace_back(path, entry.dir);
  }
  return missing;
}

bool scan_folder(int root, FolderIndex& index, const std::string& node_id, std::int64_t pass_time,
                 SteadyTime now, ScanResult& result, bool tidy) {
  Scanner scanner{index, node_id, pass_time, now, result, tidy};
  return scanner.scan(root, nullptr);
}

WatchPassResult watch_pass(FolderIndex& index, const WatchPassInput& input) {
  WatchPassResult out;
  if (index.stopped) return out;
  const std::optional<std::uint64_t> inode = root_inode(input.path);
  if (!inode) return out;
  out.ran = true;
  const std::int64_t pass_time = now_ns100();
  auto steady_now = [&input] {
    return input.steady_clock ? input.steady_clock() : std::chrono::steady_clock::now();
  };
  const SteadyTime start = steady_now();
  auto root = open_root_folder(input.path);

  if (index.root_known && *inode != index.root) {
    FolderIndex copy;
    copy.files = index.files;
    ScanResult probe;
    const bool listed =
        root && scan_folder(root->get(), copy, input.node_id, pass_time, start, probe, false);
    auto missing = missing_entries(copy.files, probe);
    if (!listed || !missing.empty()) {
      input.place.log_line(
          fmt::format("This is not the folder that was synced (a drive or share that is not "
                      "there?); not treating that as deleting {} item(s).",
                      missing.size()));
      index.missing_since.clear();
      index.last_scan = start;
      return out;
    }
    input.place.log_line(
        "The folder was replaced by one holding everything it had; syncing that one now.");
    save_root_marker(index, input.place, *inode);
  }

  ScanResult scan;
  if (!root || !scan_folder(root->get(), index, input.node_id, pass_time, start, scan, true)) {
    // Nothing counts as deleted when the top could not be read; entries written so far stay
    // in memory and go out with the next pass that completes.
    return out;
  }
  forget_unseen(index, scan);
  auto missing = missing_entries(index.files, scan);
  if (scan.seen.empty() && !missing.empty()) {
    input.place.log_line(
        fmt::format("The folder is empty; not treating that as deleting {} item(s). Delete "
                    "them on another computer to remove them everywhere.",
                    missing.size()));
    index.last_scan = start;
    return out;
  }
  if (!index.root_known) save_root_marker(index, input.place, *inode);

  const SteadyTime now = steady_now();
  std::set<std::string> still_missing;
  for (const auto& item : missing) still_missing.insert(item.first);
  std::erase_if(index.missing_since,
                [&](const auto& item) { return !still_missing.contains(item.first); });
  bool changed = scan.changed;
  bool young = scan.young;
  std::chrono::nanoseconds again = scan.settles_in;
  for (const auto& [path, is_folder] : missing) {
    auto it = index.missing_since.find(path);
    if (it == index.missing_since.end()) {
      index.missing_since.emplace(path, MissingSince{now, pass_time});
      young = true;
      again = std::min<std::chrono::nanoseconds>(again, kSettleWait);
    } else if (now - it->second.seen >= kSettleWait) {
      index.record(path, IndexEntry{input.node_id, 0, it->second.at, 0, true, is_folder});
      index.missing_since.erase(it);
      changed = true;
    } else {
      young = true;
      again = std::min<std::chrono::nanoseconds>(again, kSettleWait - (now - it->second.seen));
    }
  }
  if (scan.stale_removed > 0) {
    input.place.log_line(fmt::format("removed {} unfinished transfer(s)", scan.stale_removed));
  }
  if (changed) {
    index.bump_gen();
    save_folder_index(index, input.place);
  }
  index.last_scan = start;
  out.changed = changed;
  if (young) {
    // A look exactly when the first young item can be recorded: a file that grew for a while
    // goes out as soon as it has been still for 1.5 s.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(again);
    out.again_after = std::clamp<std::chrono::milliseconds>(wait, kShortestLook, input.young_wait);
  }
  return out;
}

}  // namespace veldrune
