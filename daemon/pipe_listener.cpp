// The listening end of the command pipe; see ipc.hpp.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/utf8.hpp"
#include "daemon/ipc.hpp"

namespace veldrune {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadPiece = 4096;
constexpr milliseconds kErrorPause{200};
// A stop wakes the listener through its eventfd; this only bounds a wait for a connection.
constexpr milliseconds kAcceptWait = std::chrono::hours(1);

struct PipeListener::State {
  std::string name;
  UniqueFd socket;
  UniqueFd wake;  // eventfd, readable once stopping: no wait of the thread outlives a stop
  PipeLineHandler on_line;
  PipeLogSink log;
  std::atomic<bool> running{true};
};

std::string pipe_listening_message(std::string_view pipe_name) {
  return "Listening for commands on pipe " + std::string(pipe_name);
}
std::string pipe_error_message(std::string_view error_text) {
  return "Command pipe: " + std::string(error_text);
}

// ---- the line in the received bytes ----

std::optional<std::string> pipe_line_from_bytes(std::string_view received) {
  std::string_view bytes = received.substr(0, kPipeLineLimit);
  bytes = bytes.substr(0, bytes.find('\n'));
  std::string line = sanitize_utf8(bytes);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (is_blank(line)) return std::nullopt;
  return line;
}

namespace {

enum class Wait { kReady, kWoken, kTimedOut, kFailed };

// Waits until `fd` is readable (skipped when negative), the wake descriptor fires, or the
// time-out passes.
Wait wait_readable(int fd, int wake, milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
    int rc = ::poll(fds, fd >= 0 ? 2 : 1,
                    static_cast<int>(std::max<milliseconds::rep>(0, left.count())));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (fds[0].revents != 0) return Wait::kWoken;
    if (rc > 0) return Wait::kReady;
    if (SteadyClock::now() >= deadline) return Wait::kTimedOut;
  }
}

// ---- the listener thread ----

// The bytes of one connection, read until end of stream, a newline, or more than the limit.
// None on a failure (error set) or when woken by a stop (error left empty).
std::optional<std::string> receive_connection(int connection, int wake, std::string& error) {
  std::string received;
  char piece[kReadPiece];
  for (;;) {
    switch (wait_readable(connection, wake, kPipeReceiveTimeout)) {
      case Wait::kWoken:
        return std::nullopt;
      case Wait::kTimedOut:
        error = errno_text(EAGAIN);
        return std::nullopt;
      case Wait::kFailed:
        error = errno_text(errno);
        return std::nullopt;
      case Wait::kReady:
        break;
    }
    ssize_t n = ::recv(connection, piece, sizeof piece, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      error = errno_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    received.append(piece, static_cast<std::size_t>(n));
    if (std::memchr(piece, '\n', static_cast<std::size_t>(n)) != nullptr) break;
    if (received.size() > kPipeLineLimit) break;
  }
  return received;
}

// One connection: the bytes received, or an error text. An empty optional result with an empty
// error means there is nothing to do (the stop woke us, or nothing was sent).
struct Served {
  std::optional<std::string> line;
  std::string error;
};

Served serve_connection(PipeListener::State& state, UniqueFd connection) {
  Served out;
  if (!peer_is_same_user(connection.get())) {
    out.error = kForeignClientText;
    return out;
  }
  auto received = receive_connection(connection.get(), state.wake.get(), out.error);
  connection.reset();  // nothing is ever written back
  if (received && !received->empty()) out.line = pipe_line_from_bytes(*received);
  return out;
}

void pipe_listener(std::shared_ptr<PipeListener::State> state) {
  set_thread_name("veldrune-pipe-" + state->name);
  auto fail = [&](const std::string& error) {
    if (!state->running) return;
    state->log(pipe_error_message(error));
    wait_readable(-1, state->wake.get(), kErrorPause);
  };
  while (state->running) {
    switch (wait_readable(state->socket.get(), state->wake.get(), kAcceptWait)) {
      case Wait::kWoken:
        return;
      case Wait::kTimedOut:
        continue;
      case Wait::kFailed:
        fail(errno_text(errno));
        continue;
      case Wait::kReady:
        break;
    }
    UniqueFd connection(::accept4(state->socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // Another waiter or a client that gave up: nothing was lost.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      fail(errno_text(errno));
      continue;
    }
    if (!state->running) return;  // the stop's own wake-up
    Served served = serve_connection(*state, std::move(connection));
    if (!state->running) return;
    if (!served.error.empty()) {
      fail(served.error);
      continue;
    }
    if (served.line) state->on_line(std::move(*served.line));
  }
}
}  // namespace

// ---- open and stop ----

PipeListener::PipeListener(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

PipeListener::~PipeListener() { stop_pipe_listener(*this); }

const std::string& PipeListener::name() const { return state_->name; }
bool PipeListener::running() const { return state_->running.load(); }

std::expected<std::unique_ptr<PipeListener>, std::string> open_pipe_listener(
    std::string pipe_name, PipeLineHandler on_line, PipeLogSink log) {
  const fs::path path = pipe_socket_path(pipe_name);
  const auto address = unix_address(path);
  std::error_code ec;
  if (address && fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
    UniqueFd probe;
    int err = connect_now(*address, probe);
    // EAGAIN: a full backlog, so someone is serving it.
    if (err == 0 || err == EAGAIN) return std::unexpected(path.string() + " is in use");
    fs::remove(path, ec);  // a leftover of an engine that died
  }
  (void)make_private_folders(path.parent_path());  // the bind says what went wrong
  if (!address) return std::unexpected(errno_text(ENAMETOOLONG));

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::unexpected(errno_text(errno));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    return std::unexpected(errno_text(errno));
  }
  (void)set_owner_only(path);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(errno_text(errno));

  auto state = std::make_shared<PipeListener::State>();
  state->name = std::move(pipe_name);
  state->socket = std::move(socket);
  state->wake = std::move(wake);
  state->on_line = on_line ? std::move(on_line) : [](std::string) {};
  state->log = log ? std::move(log) : [](std::string_view message) { write_log(message); };
  try {
    std::thread thread(pipe_listener, state);
    return std::make_unique<PipeListener>(std::move(state), std::move(thread));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void stop_pipe_listener(PipeListener& listener) {
  if (listener.state_->running.exchange(false)) {
    const std::uint64_t one = 1;
    (void)!::write(listener.state_->wake.get(), &one, sizeof one);
  }
  std::thread thread;
  {
    std::lock_guard lock(listener.thread_mutex_);
    thread = std::move(listener.thread_);
  }
  // Called from the line handler, the thread is let go: it ends by itself once the handler
  // returns, and it shares the state, so nothing it touches goes away.
  join_or_detach(thread);
}

}  // namespace veldrune
