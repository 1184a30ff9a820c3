#include "daemon/ipc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Thread-safe collection of what the listener hands out. Waits are bounded so that a fault
// fails the test instead of hanging it.
template <class T>
class Inbox {
 public:
  void put(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  std::optional<T> next(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  std::vector<T> all() {
    std::lock_guard lock(mutex_);
    return {items_.begin(), items_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// A raw client, to send what send_pipe_line never would.
UniqueFd connect_raw(const std::string& pipe_name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = pipe_socket_path(pipe_name);
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

void write_raw(const UniqueFd& fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

class PipeTest : public ::testing::Test {
 protected:
  std::unique_ptr<PipeListener> open(const std::string& name = "veldrune_ipc_t") {
    auto listener = open_pipe_listener(
        name, [this](std::string line) { lines.put(std::move(line)); },
        [this](std::string_view message) { logs.put(std::string(message)); });
    EXPECT_TRUE(listener.has_value()) << listener.error();
    return listener ? std::move(*listener) : nullptr;
  }
  static bool send(std::string_view line, const std::string& name = "veldrune_ipc_t") {
    return send_pipe_line(name, line, 2s, true).has_value();
  }

  TempDir dir;
  ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
  Inbox<std::string> lines;
  Inbox<std::string> logs;
};

TEST(PipeNames, InstanceSuffixAndFolderChoice) {
  EXPECT_EQ(pipe_endpoint_name(""), "veldrune_ipc");
  EXPECT_EQ(pipe_endpoint_name("_2"), "veldrune_ipc_2");
  EXPECT_EQ(settings_pipe_name("_2"), "veldrune_settings_ipc_2");
  EXPECT_EQ(flyout_pipe_name(""), "veldrune_flyout_ipc");

  struct Case {
    const char* tmpdir;
    const char* runtime_dir;
    const char* path;
    const char* dir;
  };
  const Case cases[] = {
      {"/a/b/", nullptr, "/a/b/CoreFxPipe_veldrune_ipc_2", "/a/b"},
      {"/a/b", "/run/user/7", "/a/b/CoreFxPipe_veldrune_ipc_2", "/a/b"},
      {"", "/run/user/7", "/run/user/7/CoreFxPipe_veldrune_ipc_2", "/run/user/7"},
      {nullptr, "/run/user/7/", "/run/user/7/CoreFxPipe_veldrune_ipc_2", "/run/user/7"},
      {"", "", "/tmp/CoreFxPipe_veldrune_ipc_2", "/tmp"},
      {"\xff\xfe", nullptr, "/tmp/CoreFxPipe_veldrune_ipc_2", "/tmp"},
      {nullptr, nullptr, "/tmp/CoreFxPipe_veldrune_ipc_2", "/tmp"},
      {"/", nullptr, "/CoreFxPipe_veldrune_ipc_2", "/"},
  };
  for (const Case& c : cases) {
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    ScopedEnv run("XDG_RUNTIME_DIR", c.runtime_dir);
    SCOPED_TRACE(std::string(c.tmpdir ? c.tmpdir : "(unset)") + " / " +
                 (c.runtime_dir ? c.runtime_dir : "(unset)"));
    EXPECT_EQ(pipe_socket_path(pipe_endpoint_name("_2")).string(), c.path);
    EXPECT_EQ(pipe_dir().string(), c.dir);
  }
}

TEST(PipeLine, FromReceivedBytes) {
  const std::string limit_x(kPipeLineLimit, 'x');
  struct Case {
    std::string received;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"quit\n", "quit"},
      {"quit", "quit"},
      {"quit\r\n", "quit"},
      {"quit\r\r", "quit"},
      {"first\nsecond\n", "first"},
      {"  switch_to: a b \t\r\n", "  switch_to: a b \t"},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"   \t\r\n", std::nullopt},
      {"\u3000\u00a0\r\n", std::nullopt},
      {"\nquit\n", std::nullopt},
      {"\xff\xfeok\n", "\uFFFD\uFFFDok"},
      {std::string("a\0b\n", 4), std::string("a\0b", 3)},
      {limit_x + "yyyy", limit_x},
      {limit_x + "\n", limit_x},
      {std::string(kPipeLineLimit - 1, 'x') + "\xc3\xa9",
       std::string(kPipeLineLimit - 1, 'x') + "\uFFFD"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pipe_line_from_bytes(cases[i].received), cases[i].line);
  }
}

TEST(PipeUser, PeerCheckComparesEffectiveUser) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_TRUE(peer_is_same_user(a.get()));
  EXPECT_TRUE(peer_is_same_user(a.get(), ::geteuid()));
  EXPECT_FALSE(peer_is_same_user(a.get(), ::geteuid() + 1));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  EXPECT_FALSE(peer_is_same_user(r.get()));  // not a socket: cannot be read
  EXPECT_FALSE(peer_is_same_user(-1));
}

TEST_F(PipeTest, DeliversLinesInOrderAndOwnsTheSocket) {
  auto listener = open();
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->name(), "veldrune_ipc_t");
  EXPECT_EQ(listener->thread_name(), "veldrune-pipe-veldrune_ipc_t");
  struct stat st {};
  ASSERT_EQ(::stat(pipe_socket_path("veldrune_ipc_t").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(send("set_share_input:{\"rid\":\"1\"}"));
  ASSERT_TRUE(send("quit"));
  EXPECT_EQ(lines.next(), "set_share_input:{\"rid\":\"1\"}");
  EXPECT_EQ(lines.next(), "quit");
}

TEST_F(PipeTest, BadInputIsCutOrIgnoredAndTheListenerGoesOn) {
  auto listener = open();
  ASSERT_TRUE(listener);
  {
    auto fd = connect_raw("veldrune_ipc_t");  // two lines: only the first counts
    write_raw(fd, "first\nsecond\n");
  }
  { auto fd = connect_raw("veldrune_ipc_t"); }  // connects and closes without a byte
  {
    auto fd = connect_raw("veldrune_ipc_t");
    write_raw(fd, std::string("\x01\xff\0garbage\x80", 11));  // no newline, ends with the stream
  }
  ASSERT_TRUE(send(""));        // empty: nothing is sent
  ASSERT_TRUE(send("  \t  "));  // blank: ignored
  // Longer than the limit: the listener stops reading and closes, so the sender may or may not
  // see its send fail; either way the first 65,536 bytes arrive.
  (void)send_pipe_line("veldrune_ipc_t", std::string(kPipeLineLimit + 5000, 'z'), 2s, true);
  ASSERT_TRUE(send("after"));

  EXPECT_EQ(lines.next(), "first");
  EXPECT_EQ(lines.next(), std::string("\x01\uFFFD\0garbage\uFFFD", 15));
  EXPECT_EQ(lines.next(), std::string(kPipeLineLimit, 'z'));
  EXPECT_EQ(lines.next(), "after");
  EXPECT_TRUE(logs.all().empty());
  EXPECT_TRUE(listener->running());
}

TEST_F(PipeTest, SilentClientTimesOutAndIsDropped) {
  auto listener = open();
  ASSERT_TRUE(listener);
  auto stuck = connect_raw("veldrune_ipc_t");
  write_raw(stuck, "never ends");  // no newline, connection held open
  ASSERT_TRUE(send("next"));       // waits in the backlog behind the stuck client
  EXPECT_EQ(lines.next(), "next");
  EXPECT_EQ(logs.next(1s), "Command pipe: Resource temporarily unavailable");
  EXPECT_TRUE(lines.all().empty());
}

TEST_F(PipeTest, StopWakesTheThreadAndIsHarmlessTwice) {
  auto listener = open();
  ASSERT_TRUE(listener);
  auto silent = connect_raw("veldrune_ipc_t");  // the thread is blocked reading this one
  ASSERT_TRUE(silent);
  stop_pipe_listener(*listener);
  EXPECT_FALSE(listener->running());
  stop_pipe_listener(*listener);
  // The socket file stays for the next listener to clear away.
  EXPECT_TRUE(std::filesystem::exists(pipe_socket_path("veldrune_ipc_t")));
  silent.reset();
  auto sent = send_pipe_line("veldrune_ipc_t", "late", 2s, false);
  // The listening socket is still open (backlog), so the connect itself may succeed;
  // what matters is that no line reaches the handler after the stop.
  (void)sent;
  listener.reset();
  EXPECT_TRUE(lines.all().empty());
  EXPECT_TRUE(logs.all().empty());
}

TEST_F(PipeTest, StopFromTheLineHandlerDoesNotDeadlock) {
  std::unique_ptr<PipeListener> listener;
  Inbox<bool> stopped;
  auto opened = open_pipe_listener(
      "veldrune_ipc_t",
      [&](std::string) {
        stop_pipe_listener(*listener);
        stopped.put(true);
      },
      nullptr);
  ASSERT_TRUE(opened) << opened.error();
  listener = std::move(*opened);
  ASSERT_TRUE(send("close_app"));
  EXPECT_EQ(stopped.next(), true);
  EXPECT_FALSE(listener->running());
  listener.reset();
}

TEST_F(PipeTest, SenderWithoutListener) {
  // Nothing there at all.
  for (bool retry : {false, true}) {
    auto sent = send_pipe_line("veldrune_ipc_t", "quit", 60ms, retry);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, PipeErrorKind::kNotFound);
    EXPECT_EQ(sent.error().text, "Veldrune is not running.");
  }
  // A file that is no socket refuses the connection the same way.
  ASSERT_TRUE(write_file_atomic(pipe_socket_path("veldrune_ipc_t"), "x").has_value());
  auto refused = send_pipe_line("veldrune_ipc_t", "quit", 0ms, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PipeErrorKind::kNotFound);
  // Any other connect error is retried until the deadline, then reported as timed out.
  ScopedEnv long_dir("TMPDIR", (dir.path() / std::string(120, 'd')).c_str());
  auto too_long = send_pipe_line("veldrune_ipc_t", "quit", 60ms, false);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, PipeErrorKind::kTimedOut);
  EXPECT_EQ(too_long.error().text, "Veldrune is not running.");
  EXPECT_EQ(pipe_error_kind_name(too_long.error().kind), "timed out");
}

TEST_F(PipeTest, LeftoverSocketIsReplacedLiveOneIsNot) {
  const std::string path = pipe_socket_path("veldrune_ipc_t");
  {
    // What a killed engine leaves: a bound socket file that nobody serves.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(dead.get(), 1), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  auto listener = open();
  ASSERT_TRUE(listener);

  auto second = open_pipe_listener("veldrune_ipc_t", nullptr, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), path + " is in use");
  EXPECT_EQ(pipe_error_message(second.error()), "Command pipe: " + path + " is in use");

  ASSERT_TRUE(send("still mine"));
  EXPECT_EQ(lines.next(), "still mine");
}

TEST_F(PipeTest, OpenFailsWithTheSystemText) {
  ScopedEnv long_dir("TMPDIR", (dir.path() / std::string(120, 'd')).c_str());
  auto listener = open_pipe_listener("veldrune_ipc_t", nullptr, nullptr);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), "File name too long");
  EXPECT_EQ(pipe_listening_message("veldrune_ipc_2"),
            "Listening for commands on pipe veldrune_ipc_2");
}

// ---- another user; needs root to become someone else ----

constexpr uid_t kNobody = 65534;

void become_nobody() {
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(90);
}

TEST_F(PipeTest, ListenerRefusesAClientOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto listener = open();
  ASSERT_TRUE(listener);
  const std::string path = pipe_socket_path("veldrune_ipc_t");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // let the stranger reach the socket at all

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // only system calls from here on
    become_nobody();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
    // The listener may already have closed it: a failed send is no fault.
    const char line[] = "quit\n";
    (void)::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(logs.next(), "Command pipe: a client of another user was refused");
  ASSERT_TRUE(send("mine"));
  EXPECT_EQ(lines.next(), "mine");
  EXPECT_TRUE(lines.all().empty());
}

TEST_F(PipeTest, SenderRefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = pipe_socket_path("veldrune_ipc_t");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());

  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // a stranger's socket planted in the folder
    ::alarm(20);
    become_nobody();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(91);
    if (::listen(fd, 8) != 0) ::_exit(92);
    ::chmod(address.sun_path, 0666);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(93);
    ::close(done[1]);
    (void)!::read(done[0], &byte, 1);  // until the parent is finished
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  auto sent = send_pipe_line("veldrune_ipc_t", "quit", 1s, true);
  auto opened = open_pipe_listener("veldrune_ipc_t", nullptr, nullptr);
  ::close(done[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, PipeErrorKind::kPermissionDenied);
  EXPECT_EQ(sent.error().text, "the listener belongs to another user");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), path + " is in use");
}

}  // namespace
}  // namespace veldrune
