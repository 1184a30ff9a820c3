#include "core/files.hpp"

#include <fcntl.h>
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

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   unsigned mode) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  fs::path tmp = path;
  tmp += ".tmp";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    // A file reused from an earlier failed write keeps its old bits; private files must not.
    if (mode != 0666 && ::fchmod(fd.get(), mode) != 0) return std::unexpected(errno_text(errno));
    if (!write_all(fd.get(), bytes)) return std::unexpected(errno_text(errno));
    if (::close(fd.release()) != 0) return std::unexpected(errno_text(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> set_owner_only(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace veldrune
