#include "daemon/linux/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "core/files.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace veldrune {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read_end, write_end;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// Spawn attributes: the child starts with no blocked signals and the usual dispositions,
// whatever the calling thread has set up.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool new_session) {
    ::posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void dup_to(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void null_to(int target) {
    ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDWR, 0);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The engine's environment with each of `extra` set (replacing a variable of that name).
std::vector<std::string> environment_with(const EnvironmentAdditions& extra) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      replaced = replaced || (item.starts_with(name) && item.size() > name.size() &&
                              item[name.size()] == '=');
    }
    if (!replaced) out.emplace_back(item);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv,
                                        const FileActions& actions, bool new_session,
                                        const EnvironmentAdditions& extra = {}) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(errno_text(ENOENT));
  SpawnAttributes attributes(new_session);
  auto pointers = argv_pointers(argv);
  std::vector<std::string> env_texts;
  std::vector<char*> env_pointers;
  char** env = environ;
  if (!extra.empty()) {
    env_texts = environment_with(extra);
    env_pointers = argv_pointers(env_texts);
    env = env_pointers.data();
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, pointers[0], actions.get(), attributes.get(), pointers.data(), env);
  if (rc != 0) return std::unexpected(errno_text(rc));
  return pid;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the engine. The
// signal is blocked in this thread while feeding the child and a signal we caused is
// swallowed before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_set_, old_mask_;
  bool was_pending_ = false;
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there; false at end of file or on an error.
bool drain(int fd, std::string& into, std::size_t limit, bool& cut) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::size_t room = limit > into.size() ? limit - into.size() : 0;
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      into.append(buffer, keep);
      if (keep < static_cast<std::size_t>(n)) cut = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int poll_timeout_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count() + 1, 100));
}

// Feeds standard input and collects both outputs until both reach end of file or the
// deadline passes. False on the time-out.
bool exchange(UniqueFd& in, UniqueFd& out, UniqueFd& err, const ChildRun& run, ChildResult& result,
              SteadyClock::time_point deadline) {
  SigpipeGuard guard;
  std::size_t written = 0;
  if (in && run.input.empty()) in.reset();
  for (auto* fd : {&in, &out, &err}) {
    if (*fd) set_nonblocking(fd->get());
  }
  bool error_cut = false;
  while (out || err || in) {
    if (SteadyClock::now() >= deadline) return false;
    pollfd fds[3];
    nfds_t count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (in) in_slot = count, fds[count++] = {in.get(), POLLOUT, 0};
    if (out) out_slot = count, fds[count++] = {out.get(), POLLIN, 0};
    if (err) err_slot = count, fds[count++] = {err.get(), POLLIN, 0};
    int ready = ::poll(fds, count, poll_timeout_ms(deadline));
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t n = ::write(in.get(), run.input.data() + written, run.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      bool broken = n < 0 && errno != EINTR && errno != EAGAIN;
      if (broken || written == run.input.size()) in.reset();
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0 &&
        !drain(out.get(), result.output, run.output_limit, result.output_cut)) {
      out.reset();
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0 &&
        !drain(err.get(), result.error_output, run.error_limit, error_cut)) {
      err.reset();
    }
  }
  return true;
}

// Waits for the child until the deadline; kills it after that. Always reaps it.
void reap(pid_t pid, SteadyClock::time_point deadline, ChildResult& result) {
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return;
    if (!result.timed_out && SteadyClock::now() >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      continue;
    }
    ::usleep(result.timed_out ? 1000 : 5000);
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
}

}  // namespace

std::expected<ChildResult, std::string> run_child(const std::vector<std::string>& argv,
                                                  const ChildRun& run) {
  auto in = make_pipe();
  if (!in) return std::unexpected(in.error());
  std::optional<Pipe> out, err;
  FileActions actions;
  actions.dup_to(in->read_end.get(), 0);
  if (run.keep_output) {
    auto o = make_pipe();
    auto e = make_pipe();
    if (!o) return std::unexpected(o.error());
    if (!e) return std::unexpected(e.error());
    out = std::move(*o);
    err = std::move(*e);
    actions.dup_to(out->write_end.get(), 1);
    actions.dup_to(err->write_end.get(), 2);
  } else {
    actions.null_to(1);
    actions.null_to(2);
  }
  auto pid = spawn(argv, actions, false);
  if (!pid) return std::unexpected(pid.error());
  in->read_end.reset();
  UniqueFd out_fd, err_fd;
  if (out) out->write_end.reset(), out_fd = std::move(out->read_end);
  if (err) err->write_end.reset(), err_fd = std::move(err->read_end);

  ChildResult result;
  auto deadline = SteadyClock::now() + run.time_limit;
  if (!exchange(in->write_end, out_fd, err_fd, run, result, deadline)) {
    result.timed_out = true;
    ::kill(*pid, SIGKILL);
  }
  reap(*pid, deadline, result);
  return result;
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv,
                                               const EnvironmentAdditions& extra_env) {
  FileActions actions;
  for (int target : {0, 1, 2}) actions.null_to(target);
  auto pid = spawn(argv, actions, true, extra_env);
  if (!pid) return std::unexpected(pid.error());
  try {
    std::thread([child = *pid] {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the program still runs; it stays a zombie until the engine ends.
  }
  return {};
}

}  // namespace veldrune
