#include "daemon/signin/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/files.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {
namespace {

std::expected<void, std::string> check_owner(const struct stat& st, uid_t owner, bool folder) {
  if (st.st_uid != owner && !(folder && st.st_uid == 0)) {
    return std::unexpected("belongs to another user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("may be changed by other users");
  }
  return {};
}

std::expected<UniqueFd, std::string> open_checked(int at, const std::string& name, int flags,
                                                  uid_t owner, bool folder) {
  UniqueFd fd(::openat(at, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return std::unexpected("is a symbolic link");
    return std::unexpected(errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return std::unexpected(folder ? "is not a folder" : "is not a regular file");
  }
  if (auto ok = check_owner(st, owner, folder); !ok) return std::unexpected(ok.error());
  return fd;
}

}  // namespace

std::expected<UserFile, std::string> read_user_file(const std::filesystem::path& home,
                                                    const std::filesystem::path& relative,
                                                    uid_t owner, std::size_t max_bytes) {
  auto fail = [&](const std::filesystem::path& at, const std::string& why) {
    return std::unexpected(at.string() + ": " + why);
  };
  auto folder = open_checked(AT_FDCWD, home.string(), O_DIRECTORY, owner, true);
  if (!folder) return fail(home, folder.error());
  std::filesystem::path walked = home;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "..")
      return fail(home / relative, "not a plain path");
    parts.push_back(part.string());
  }
  if (parts.empty()) return fail(home, "not a plain path");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walked /= parts[i];
    auto next = open_checked(folder->get(), parts[i], O_DIRECTORY, owner, true);
    if (!next) return fail(walked, next.error());
    folder = std::move(next);
  }
  walked /= parts.back();
  // O_NONBLOCK: a fifo planted in place of the file must not hold the helper; it is refused
  // as not a regular file right after.
  auto file = open_checked(folder->get(), parts.back(), O_NONBLOCK, owner, false);
  if (!file) return fail(walked, file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return fail(walked, errno_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(walked, "is too large");
  UserFile out;
  out.modified = st.st_mtim;
  // Read to the end, one byte past the cap: a file that grows while it is read is refused
  // rather than cut.
  out.bytes.resize(max_bytes + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    ssize_t n = ::read(file->get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(walked, errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return fail(walked, "is too large");
  out.bytes.resize(got);
  return out;
}

}  // namespace veldrune
