#include "core/clip/copied_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "core/safe_path.hpp"

namespace veldrune {
namespace {

// The copied path as its folder (opened as it is) and its last name.
struct Place {
  UniqueFd folder;
  std::string name;
};

std::expected<Place, int> place_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  auto folder = open_root_folder(parent);
  if (!folder) return std::unexpected(folder.error());
  return Place{std::move(*folder), std::move(name)};
}

void walk(int folder, const std::string& prefix, std::vector<CopyEntry>& out, std::size_t depth) {
  auto names = list_folder(folder);
  if (!names) return;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (!is_portable_file_name(name)) continue;
    auto listed = child_status(folder, name);
    if (!listed) continue;
    const std::string path = prefix + "/" + name;
    if (is_folder_status(*listed)) {
      if (depth >= kMaxCopyDepth) continue;
      auto child = open_child_folder(folder, name);
      struct stat opened {};
      if (!child || ::fstat(child->get(), &opened) != 0 || !same_inode(*listed, opened)) continue;
      out.push_back({path, 0, modified_unix_secs(opened), true});
      walk(child->get(), path, out, depth + 1);
    } else if (is_file_status(*listed)) {
      out.push_back({path, static_cast<std::uint64_t>(listed->st_size),
                     modified_unix_secs(*listed), false});
    }
  }
}

}  // namespace

std::int64_t modified_unix_secs(const struct stat& info) {
  return info.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) : 0;
}

std::expected<struct stat, int> copied_item_status(const std::string& path) {
  auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  return child_status(place->folder.get(), place->name);
}

std::expected<UniqueFd, int> open_copied_folder(const std::string& path,
                                                const struct stat& listed) {
  auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  auto folder = open_child_folder(place->folder.get(), place->name);
  if (!folder) return folder;
  struct stat opened {};
  if (::fstat(folder->get(), &opened) != 0) return std::unexpected(errno);
  if (!same_inode(listed, opened)) return std::unexpected(ESTALE);
  return folder;
}

std::expected<UniqueFd, int> open_copied_file(const std::string& path,
                                              std::span<const std::string> below) {
  auto place = place_of(path);
  if (!place) return std::unexpected(place.error());
  if (below.empty()) return open_child_file(place->folder.get(), place->name);
  auto item = open_child_folder(place->folder.get(), place->name);
  if (!item) return item;
  auto folder = open_folder_below(item->get(), below.first(below.size() - 1));
  if (!folder) return folder;
  return open_child_file(folder->get(), below.back());
}

void collect_offer_files(int folder, const std::string& prefix, std::vector<CopyEntry>& out) {
  walk(folder, prefix, out, 0);
}

}  // namespace veldrune
