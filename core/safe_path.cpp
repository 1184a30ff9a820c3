#include "core/safe_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veldrune {
namespace {

// openat with EINTR retried.
int open_at(int folder, const std::string& name, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::expected<struct stat, int> status_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return st;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::vector<std::string> split_path(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    parts.emplace_back(relative.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::expected<UniqueFd, int> open_root_folder(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  UniqueFd fd(open_at(AT_FDCWD, path, O_RDONLY | O_DIRECTORY));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> open_child_folder(int folder, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  UniqueFd fd(open_at(folder, std::string(name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!fd) {
    int err = errno;
    // O_NOFOLLOW with O_DIRECTORY reports a final link as ENOTDIR on some kernels: tell the
    // caller what is really there.
    if (err == ENOTDIR) {
      auto st = child_status(folder, name);
      if (st && is_link_status(*st)) err = ELOOP;
    }
    return std::unexpected(err);
  }
  auto st = status_of(fd.get());
  if (!st) return std::unexpected(st.error());
  if (!is_folder_status(*st)) return std::unexpected(ENOTDIR);
  return fd;
}

std::expected<UniqueFd, int> open_folder_below(int root, std::span<const std::string> parts) {
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(errno);
  for (const std::string& part : parts) {
    auto next = open_child_folder(current.get(), part);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

std::expected<UniqueFd, int> open_child_file(int folder, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  // Non-blocking so that opening a FIFO returns at once; the kind is checked next.
  UniqueFd fd(open_at(folder, std::string(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(errno);
  auto st = status_of(fd.get());
  if (!st) return std::unexpected(st.error());
  if (is_folder_status(*st)) return std::unexpected(EISDIR);
  if (!is_file_status(*st)) return std::unexpected(EINVAL);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

std::expected<UniqueFd, int> create_child_file(int folder, std::string_view name, mode_t mode) {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  UniqueFd fd(open_at(folder, std::string(name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> make_child_folder(int folder, std::string_view name, mode_t mode) {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  if (::mkdirat(folder, std::string(name).c_str(), mode) != 0) return std::unexpected(errno);
  return open_child_folder(folder, name);
}

std::expected<struct stat, int> child_status(int folder, std::string_view name) {
  if (!is_plain_name(name)) return std::unexpected(EINVAL);
  struct stat st {};
  if (::fstatat(folder, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return st;
}

std::expected<std::vector<std::string>, int> list_folder(int folder) {
  // fdopendir takes over its descriptor: give it a fresh one at the folder's start.
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  if (err != 0) return std::unexpected(err);
  return names;
}

}  // namespace veldrune
