#include "daemon/ipc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/files.hpp"

namespace veldrune {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectPoll{20};

// ---- names and places ----

std::string pipe_endpoint_name(std::string_view suffix) {
  return "veldrune_ipc" + std::string(suffix);
}
std::string settings_pipe_name(std::string_view suffix) {
  return "veldrune_settings_ipc" + std::string(suffix);
}
std::string flyout_pipe_name(std::string_view suffix) {
  return "veldrune_flyout_ipc" + std::string(suffix);
}

std::string pipe_temp_dir() {
  for (const char* variable : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    if (auto value = env_var(variable); value && !value->empty()) return *value;
  }
  return "/tmp/";
}

fs::path pipe_socket_path(std::string_view pipe_name) {
  std::string path = pipe_temp_dir();
  if (path.back() != '/') path += '/';
  path += "CoreFxPipe_";
  path += pipe_name;
  return path;
}

fs::path pipe_dir() { return pipe_socket_path("").parent_path(); }

std::string_view pipe_error_kind_name(PipeErrorKind kind) {
  switch (kind) {
    case PipeErrorKind::kNotFound:
      return "not found";
    case PipeErrorKind::kTimedOut:
      return "timed out";
    case PipeErrorKind::kPermissionDenied:
      return "permission denied";
    case PipeErrorKind::kOther:
      break;
  }
  return "other";
}

// ---- the same-user check ----

bool peer_is_same_user(int fd, uid_t own_uid) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  if (size != sizeof cred) return false;
  return cred.uid == own_uid;
}

bool peer_is_same_user(int fd) { return peer_is_same_user(fd, ::geteuid()); }

// ---- socket helpers ----

std::optional<sockaddr_un> unix_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

int connect_now(const sockaddr_un& address, UniqueFd& fd) {
  fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return 0;
  }
  return errno;
}

// ---- the client ----

namespace {

PipeErrorKind kind_of(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
      return PipeErrorKind::kNotFound;
    case ETIMEDOUT:
      return PipeErrorKind::kTimedOut;
    case EACCES:
    case EPERM:
      return PipeErrorKind::kPermissionDenied;
    default:
      return PipeErrorKind::kOther;
  }
}

std::unexpected<PipeError> os_error(int err) {
  return std::unexpected(PipeError{kind_of(err), errno_text(err)});
}

std::expected<UniqueFd, PipeError> connect_until(const fs::path& path, Clock::time_point deadline,
                                                 bool retry) {
  const auto address = unix_address(path);
  for (;;) {
    UniqueFd fd;
    int err = address ? connect_now(*address, fd) : ENAMETOOLONG;
    if (err == 0) return fd;
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    const bool nobody_listens = err == ENOENT || err == ECONNREFUSED;
    if (nobody_listens && (!retry || left == Clock::duration::zero())) {
      return std::unexpected(PipeError{PipeErrorKind::kNotFound, std::string(kNotRunningText)});
    }
    if (!nobody_listens && left == Clock::duration::zero()) {
      return std::unexpected(PipeError{PipeErrorKind::kTimedOut, std::string(kNotRunningText)});
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kConnectPoll));
  }
}

}  // namespace

std::expected<void, PipeError> send_pipe_line(std::string_view pipe_name, std::string_view line,
                                              std::chrono::nanoseconds timeout, bool retry) {
  timeout = std::max(timeout, std::chrono::nanoseconds::zero());
  auto connected = connect_until(pipe_socket_path(pipe_name), Clock::now() + timeout, retry);
  if (!connected) return std::unexpected(connected.error());
  UniqueFd fd = std::move(*connected);
  if (!peer_is_same_user(fd.get())) {
    return std::unexpected(
        PipeError{PipeErrorKind::kPermissionDenied, std::string(kForeignListenerText)});
  }
  if (line.empty()) return {};

  // A zero time-out would mean "wait for ever" to the socket layer.
  if (timeout == std::chrono::nanoseconds::zero()) return os_error(EINVAL);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - secs);
  timeval tv{static_cast<time_t>(secs.count()), static_cast<suseconds_t>(std::max<std::int64_t>(
                                                    micros.count(), secs.count() ? 0 : 1))};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return os_error(errno);
  }

  std::string message(line);
  message += '\n';
  std::string_view rest = message;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0)
      return std::unexpected(PipeError{PipeErrorKind::kOther, "failed to write whole buffer"});
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace veldrune
