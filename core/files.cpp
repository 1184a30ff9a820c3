#include "core/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace veldrune {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

fs::path home_dir() {
  auto home = env_var("HOME");
  return home ? fs::path(*home) : fs::path(".");
}

fs::path real_home_dir() {
  if (auto snap = env_var("SNAP_REAL_HOME"); snap && !snap->empty()) return *snap;
  if (auto home = env_var("HOME")) return *home;
  return {};
}

static fs::path xdg_base(const char* variable, const fs::path& fallback) {
  if (auto value = env_var(variable); value && !value->empty()) return *value;
  return home_dir() / fallback;
}

fs::path default_config_dir() { return xdg_base("XDG_CONFIG_HOME", ".config") / "Veldrune"; }

fs::path default_data_dir() {
  return xdg_base("XDG_DATA_HOME", fs::path(".local") / "share") / "Veldrune";
}

fs::path config_path(const fs::path& dir) { return dir / "config.json"; }
fs::path peer_features_state_path(const fs::path& dir) { return dir / "peer-features-state.json"; }
fs::path logs_dir(const fs::path& dir) { return dir / "Logs"; }
fs::path sync_dir(const fs::path& dir) { return dir / "Sync"; }
fs::path recovered_files_dir(const fs::path& dir) { return dir / "Recovered files"; }

std::string errno_text(int err) { return std::strerror(err); }

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// A fresh temporary file beside `path`, opened for writing; its name in `tmp`.
std::expected<UniqueFd, std::string> create_temporary(const fs::path& path, unsigned mode,
                                                      fs::path& tmp) {
  for (int attempt = 0;; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random) {
      random = static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(attempt);
    }
    tmp = path;
    tmp += fmt::format(".{:016x}.tmp", random);
    UniqueFd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (fd) return fd;
    if (errno != EEXIST || attempt >= 8) return std::unexpected(errno_text(errno));
  }
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   unsigned mode) {
  if (path.has_parent_path()) {
    if (auto made = make_private_folders(path.parent_path()); !made) return made;
  }
  fs::path tmp;
  auto fd = create_temporary(path, mode, tmp);
  if (!fd) return std::unexpected(fd.error());
  auto fail = [&tmp](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  };
  // Private files stay private whatever the umask says.
  if (mode == 0600 && ::fchmod(fd->get(), mode) != 0) return fail(errno);
  if (!write_all(fd->get(), bytes)) return fail(errno);
  if (::close(fd->release()) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> make_private_folders(const fs::path& path) {
  fs::path made;
  for (const fs::path& part : path) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) {
      if (::chmod(made.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
      continue;
    }
    struct stat st {};
    if (errno != EEXIST || ::stat(made.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      const int err = errno == EEXIST ? ENOTDIR : errno;
      return std::unexpected(errno_text(err));
    }
  }
  return {};
}

std::expected<void, std::string> set_owner_only(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace veldrune
