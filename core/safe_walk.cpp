#include "core/safe_walk.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace veldrune {
namespace {

// One component below a real folder; a whole path only where the caller's own folders lead.
bool is_single_name(int dir, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (dir == AT_FDCWD) return true;
  return name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Drops O_NONBLOCK, which only kept the open itself from waiting.
bool make_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

std::expected<UniqueFd, int> checked_regular(int fd) {
  UniqueFd file(fd);
  if (!file) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  if (!make_blocking(file.get())) return std::unexpected(errno);
  return file;
}

std::vector<std::string> sorted_names(int dir) {
  std::vector<std::string> names;
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(stream);
  while (dirent* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void walk_level(int dir, const std::string& prefix,
                const std::function<bool(std::string_view)>& name_ok,
                const std::function<void(const WalkEntry&)>& visit, std::size_t depth) {
  for (const std::string& name : sorted_names(dir)) {
    if (name_ok && !name_ok(name)) continue;
    struct stat listed {};
    if (::fstatat(dir, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (S_ISDIR(listed.st_mode)) {
      if (depth >= kMaxWalkDepth) continue;
      auto child = open_dir_at(dir, name);
      struct stat opened {};
      if (!child || ::fstat(child->get(), &opened) != 0 || !same_file(listed, opened)) continue;
      visit({path, true, 0, modified_unix_secs(opened)});
      walk_level(child->get(), path, name_ok, visit, depth + 1);
    } else if (S_ISREG(listed.st_mode)) {
      visit({path, false, static_cast<std::uint64_t>(listed.st_size), modified_unix_secs(listed)});
    }
  }
}

}  // namespace

std::expected<UniqueFd, int> open_dir_at(int dir, std::string_view name) {
  if (!is_single_name(dir, name)) return std::unexpected(EINVAL);
  std::string text(name);
  UniqueFd fd(::openat(dir, text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
  return fd;
}

std::expected<UniqueFd, int> open_regular_at(int dir, std::string_view name) {
  if (!is_single_name(dir, name)) return std::unexpected(EINVAL);
  std::string text(name);
  return checked_regular(
      ::openat(dir, text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

std::expected<UniqueFd, int> open_beneath(int dir, std::span<const std::string> components,
                                          bool want_dir) {
  if (components.empty() || dir == AT_FDCWD) return std::unexpected(EINVAL);
  UniqueFd current;
  int at = dir;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    auto next = open_dir_at(at, components[i]);
    if (!next) return next;
    current = std::move(*next);
    at = current.get();
  }
  return want_dir ? open_dir_at(at, components.back()) : open_regular_at(at, components.back());
}

std::expected<UniqueFd, int> make_dir_at(int dir, std::string_view name) {
  if (!is_single_name(dir, name)) return std::unexpected(EINVAL);
  std::string text(name);
  if (::mkdirat(dir, text.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
  return open_dir_at(dir, name);
}

std::expected<UniqueFd, int> create_file_at(int dir, std::string_view name, bool exclusive) {
  if (!is_single_name(dir, name)) return std::unexpected(EINVAL);
  std::string text(name);
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (exclusive ? O_EXCL : O_TRUNC);
  return checked_regular(::openat(dir, text.c_str(), flags, 0644));
}

std::int64_t modified_unix_secs(const struct stat& info) {
  return info.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) : 0;
}

void walk_folder(int dir, std::string_view prefix,
                 const std::function<bool(std::string_view name)>& name_ok,
                 const std::function<void(const WalkEntry&)>& visit) {
  walk_level(dir, std::string(prefix), name_ok, visit, 0);
}

}  // namespace veldrune
