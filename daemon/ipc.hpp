// The local command pipe: a Unix-domain stream socket in the user's temporary folder through
// which the settings application and the command-line client hand the running engine one line
// of text per connection. Nothing is ever written back; answers travel through the state
// document. Both ends check that the other runs as the same user.
//
// The listener's half is in pipe_listener.cpp, so that the command-line client links only
// the names, the same-user check and the sending half (ipc.cpp).
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/unique_fd.hpp"

namespace veldrune {

// A line is cut to this many bytes (not refused).
inline constexpr std::size_t kPipeLineLimit = 65536;
// How long one receive on a connection may wait for bytes.
inline constexpr std::chrono::seconds kPipeReceiveTimeout{5};
// The texts a client shows when nothing serves the pipe, or a stranger does.
inline constexpr std::string_view kNotRunningText = "Veldrune is not running.";
inline constexpr std::string_view kForeignListenerText = "the listener belongs to another user";
inline constexpr std::string_view kForeignClientText = "a client of another user was refused";

// Pipe names, each followed by the instance suffix ("_" and the instance, or nothing).
std::string pipe_endpoint_name(std::string_view instance_suffix);  // "veldrune_ipc{}"
std::string settings_pipe_name(std::string_view instance_suffix);  // "veldrune_settings_ipc{}"
std::string flyout_pipe_name(std::string_view instance_suffix);    // "veldrune_flyout_ipc{}"

// The folder the pipes live in, as configured: TMPDIR when set, valid UTF-8 and not empty;
// otherwise XDG_RUNTIME_DIR under the same conditions (Linux has no per-user TMPDIR, and /tmp
// is shared between users); otherwise "/tmp/". Kept as given, trailing "/" included.
std::string pipe_temp_dir();

// That folder joined with "CoreFxPipe_" and the pipe name; "/" is added only when the folder
// does not end with one.
std::filesystem::path pipe_socket_path(std::string_view pipe_name);

// The folder part of a socket path (its parent, so "/tmp" for "/tmp/"). Compare folders with
// lexically_normal() on both sides.
std::filesystem::path pipe_dir();

// True when the operating system reports the effective user id of the other end of a connected
// Unix socket and it equals `own_uid`; false when it differs or cannot be read.
bool peer_is_same_user(int connected_fd, uid_t own_uid);
bool peer_is_same_user(int connected_fd);  // against this process's effective user id

// The socket address of a path; none when the path is too long for one.
std::optional<sockaddr_un> unix_address(const std::filesystem::path& path);
// A non-blocking connect: a Unix socket either connects at once, refuses, or reports a full
// backlog (EAGAIN). Returns 0 or the error number.
int connect_now(const sockaddr_un& address, UniqueFd& fd);

// What a listener makes of the bytes received on one connection: the first line (before the
// first "\n") of the first kPipeLineLimit bytes, invalid UTF-8 replaced by U+FFFD, trailing
// "\r" and "\n" removed. None when that is empty or only white space.
std::optional<std::string> pipe_line_from_bytes(std::string_view received);

// Called with each non-blank line, on the listener's thread; the next connection is accepted
// when it returns, so it must not block for long. The engine passes a callable that holds only
// a weak reference to itself and drops the line once it is gone.
using PipeLineHandler = std::function<void(std::string line)>;
// Receives one complete log message per call.
using PipeLogSink = std::function<void(std::string_view message)>;

// One pipe being served by a thread of its own. Made by open_pipe_listener; stopped by
// stop_pipe_listener or, at the latest, by its destructor. The socket file is left in place
// when it stops: the next listener removes it as a leftover.
class PipeListener {
 public:
  struct State;  // shared with the thread, so a thread left to end on its own stays valid

  PipeListener(std::shared_ptr<State> state, std::thread thread);
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;
  ~PipeListener();

  const std::string& name() const;
  // "veldrune-pipe-{}" with the pipe name; the operating system sees it cut to 15 bytes.
  std::string thread_name() const { return "veldrune-pipe-" + name(); }
  bool running() const;

 private:
  friend void stop_pipe_listener(PipeListener&);

  std::shared_ptr<State> state_;
  std::mutex thread_mutex_;  // guards thread_
  std::thread thread_;
};

// Creates the socket (mode 0600) and starts the listener thread. A socket file that nobody
// serves is a leftover and is removed first; one that answers fails with "{} is in use". Other
// failures carry the operating system's text. An empty log sink logs to the engine log.
std::expected<std::unique_ptr<PipeListener>, std::string> open_pipe_listener(
    std::string pipe_name, PipeLineHandler on_line, PipeLogSink log);

// Stops serving, wakes the thread and joins it. Harmless when called again; safe to call from
// the line handler itself (the thread is then left to end on its own).
void stop_pipe_listener(PipeListener& listener);

// The engine's log lines about its pipe.
std::string pipe_listening_message(std::string_view pipe_name);  // "Listening for commands..."
std::string pipe_error_message(std::string_view error_text);     // "Command pipe: {}"

enum class PipeErrorKind { kNotFound, kTimedOut, kPermissionDenied, kOther };
std::string_view pipe_error_kind_name(PipeErrorKind kind);  // "not found", "timed out", ...

struct PipeError {
  PipeErrorKind kind;
  std::string text;
};

// Delivers the line followed by "\n" to the pipe's listener. Connects until `timeout` has passed
// on the monotonic clock, polling every 20 ms: while nobody listens only when `retry` is set;
// on any other connect error always. Then refuses a listener of another user, sends nothing for
// an empty line, and otherwise sends with `timeout` as the send time-out (zero cannot be used).
std::expected<void, PipeError> send_pipe_line(std::string_view pipe_name, std::string_view line,
                                              std::chrono::nanoseconds timeout, bool retry);

}  // namespace veldrune
