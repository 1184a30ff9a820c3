#include "core/sync/folder_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sync/folder_list.hpp"
#include "core/sync/share_text.hpp"
#include "core/text.hpp"

namespace veldrune {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t floor_to_100(std::int64_t ns) {
  std::int64_t rest = ns % 100;
  if (rest < 0) rest += 100;
  return ns - rest;
}

// The index file's member for one entry, as index_entry_json's full form writes it, then the
// stamp when there is one.
void append_full_entry(std::string& out, const IndexEntry& entry, const DiskStamp* stamp) {
  fmt::format_to(std::back_inserter(out), R"({{"s":{},"m":{})", entry.s, entry.m);
  if (entry.d) out += R"(,"d":true)";
  if (entry.dir) out += R"(,"dir":true)";
  if (entry.b != 0) fmt::format_to(std::back_inserter(out), R"(,"b":{})", entry.b);
  if (entry.o) {
    out += R"(,"o":)";
    write_json_string(*entry.o, out);
  }
  if (stamp) {
    fmt::format_to(std::back_inserter(out), R"(,"l":[{},{},{},{}])", stamp->size, stamp->mtime,
                   stamp->ctime, stamp->inode);
  }
  out += '}';
}

std::optional<DiskStamp> read_stamp(const nlohmann::json& entry) {
  auto it = entry.find("l");
  if (it == entry.end() || !it->is_array() || it->size() != 4) return std::nullopt;
  const auto& l = *it;
  if (!l[0].is_number_integer() || !l[1].is_number_integer() || !l[2].is_number_integer() ||
      !l[3].is_number_unsigned()) {
    return std::nullopt;
  }
  return DiskStamp{l[0].get<std::int64_t>(), l[1].get<std::int64_t>(), l[2].get<std::int64_t>(),
                   l[3].get<std::uint64_t>()};
}

}  // namespace

void IndexPlace::log_line(const std::string& text) const {
  if (log) log(fmt::format("[{}] {}", label, text));
}

std::int64_t ns100(const std::timespec& time) {
  __int128 ns = static_cast<__int128>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
  // Clamped so that rounding down stays inside the range.
  ns = std::clamp<__int128>(ns, static_cast<__int128>(kMin) + 100, kMax);
  return floor_to_100(static_cast<std::int64_t>(ns));
}

std::int64_t now_ns100() {
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns100(now);
}

bool same_time(std::int64_t a, std::int64_t b) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(a, b, &diff)) return false;
  return diff > -kSameTimeNs && diff < kSameTimeNs;
}

bool base_matches(std::int64_t base, std::int64_t time) {
  return base != 0 && same_time(base, time);
}

std::int64_t modified_ns100(const struct stat& st) { return ns100(st.st_mtim); }

DiskStamp disk_stamp(const struct stat& st) {
  return {st.st_size, ns100(st.st_mtim), ns100(st.st_ctim), static_cast<std::uint64_t>(st.st_ino)};
}

void FolderIndex::bump_gen() {
  std::int64_t next = gen == kMax ? kMax : gen + 1;
  gen = std::max(next, now_ns100());
  dirty = true;
}

void FolderIndex::record(const std::string& path, IndexEntry entry,
                         std::optional<DiskStamp> stamp) {
  files[path] = std::move(entry);
  if (stamp) {
    stamps[path] = *stamp;
  } else {
    stamps.erase(path);
  }
  bump_gen();
}

bool FolderIndex::unchanged_on_disk(const std::string& path, const DiskStamp& disk) const {
  auto entry = files.find(path);
  if (entry == files.end() || entry->second.d || entry->second.dir) return false;
  if (auto stamp = stamps.find(path); stamp != stamps.end()) return stamp->second == disk;
  return entry->second.s == disk.size && same_time(entry->second.m, disk.mtime);
}

bool path_order(const std::string& a, const std::string& b) { return less_utf16(a, b); }

std::string index_file_text(const FolderIndex& index) {
  std::vector<const std::pair<const std::string, IndexEntry>*> sorted;
  sorted.reserve(index.files.size());
  for (const auto& item : index.files) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return path_order(a->first, b->first); });
  std::string out;
  out.reserve(index.files.size() * 64 + 32);
  fmt::format_to(std::back_inserter(out), R"({{"gen":{},"files":{{)", index.gen);
  bool first = true;
  for (const auto* item : sorted) {
    if (!first) out += ',';
    first = false;
    write_json_string(item->first, out);
    out += ':';
    auto stamp = index.stamps.find(item->first);
    append_full_entry(out, item->second, stamp == index.stamps.end() ? nullptr : &stamp->second);
  }
  out += "}}";
  return out;
}

std::expected<IndexFileContents, std::string> read_index_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected("not an object");
  auto gen = json_int_in_range(*parsed, "gen", 0, kMin, kMax);
  if (!gen) return std::unexpected(gen.error());
  IndexFileContents contents;
  contents.gen = *gen;
  auto files = parsed->find("files");
  if (files == parsed->end() || files->is_null()) return contents;
  if (!files->is_object()) return std::unexpected("files: not an object");
  for (const auto& [path, value] : files->items()) {
    auto entry = read_index_entry(value);
    if (!entry) return std::unexpected(entry.error());
    // Only paths the scanner could have written: a hand-edited file cannot make the folder
    // serve or delete anything outside it.
    if (!is_safe_relative_path(path)) continue;
    if (!entry->d && !entry->dir) {
      if (auto stamp = read_stamp(value)) contents.stamps.emplace(path, *stamp);
    }
    contents.files.emplace(path, std::move(*entry));
  }
  return contents;
}

std::optional<std::uint64_t> read_root_marker(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

FolderIndex load_folder_index(const IndexPlace& place) {
  FolderIndex index;
  const auto json_path = index_json_path(place.sync_dir, place.id);
  std::error_code ec;
  if (std::filesystem::exists(json_path, ec)) {
    auto text = read_file(json_path);
    auto contents =
        text ? read_index_text(*text)
             : std::expected<IndexFileContents, std::string>(std::unexpected(text.error()));
    if (contents) {
      index.gen = contents->gen;
      index.files = std::move(contents->files);
      index.stamps = std::move(contents->stamps);
    } else {
      place.log_line(fmt::format("index unreadable, starting fresh: {}", contents.error()));
    }
  }
  if (index.gen == 0) index.gen = now_ns100();
  if (auto marker = read_file(index_root_path(place.sync_dir, place.id))) {
    if (auto root = read_root_marker(*marker)) {
      index.root_known = true;
      index.root = *root;
    }
  }
  return index;
}

void save_folder_index(FolderIndex& index, const IndexPlace& place) {
  if (!index.dirty || index.stopped) return;
  auto saved = write_file_atomic(index_json_path(place.sync_dir, place.id), index_file_text(index));
  if (!saved) {
    place.log_line(fmt::format("could not save index: {}", saved.error()));
    return;
  }
  index.dirty = false;
}

void save_root_marker(FolderIndex& index, const IndexPlace& place, std::uint64_t inode) {
  if ((index.root_known && index.root == inode) || index.stopped) return;
  index.root_known = true;
  index.root = inode;
  auto saved = write_file_atomic(index_root_path(place.sync_dir, place.id), std::to_string(inode));
  if (!saved) {
    place.log_line(fmt::format("could not save which folder is synced: {}", saved.error()));
  }
}

std::optional<std::uint64_t> root_inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace veldrune
