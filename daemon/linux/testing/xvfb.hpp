// A private Xvfb server for one test or benchmark.
//
// The display number is chosen here, under a lock file that every test process on the machine
// shares, and never by the server itself: a server asked to pick (-displayfd alone) takes the
// lowest number whose abstract socket is free in its own network namespace and writes no lock
// file, so servers started in different namespaces all take :0 and replace one another's
// socket in /tmp/.X11-unix. A number is free when no live server holds its lock file and no
// socket of another server lies in /tmp/.X11-unix; the lock is held until the chosen server
// is ready, so the next process sees its socket.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace veldrune::testing {

// True when display :n is taken by a server that may still run.
inline bool display_taken(int n) {
  std::error_code ec;
  const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  if (std::ifstream file{lock}) {
    long pid = 0;
    file >> pid;
    // A server killed outright leaves its lock file behind; the next server on the number
    // removes it, and its socket, itself.
    return pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
  }
  return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n), ec);
}

class Xvfb {
 public:
  // kLowestFree takes the lowest free number. A test that kills its server and starts it again
  // takes kRestartable: a number far above those, so that no other test's server is likely to
  // want it in between.
  enum Numbering { kLowestFree, kRestartable };

  explicit Xvfb(const std::string& screen = "1920x1080x24", Numbering numbering = kLowestFree)
      : screen_(screen) {
    const int first = numbering == kLowestFree ? 1 : 100 + static_cast<int>(::getpid() % 800);
    NumberLock lock;
    for (int n = first; n < first + 200; ++n) {
      if (display_taken(n)) continue;
      if (start(":" + std::to_string(n))) return;
      stop(SIGKILL);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { stop(SIGTERM); }

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }
  // The server's process, for benchmarks that watch what it costs; -1 when it is not running.
  pid_t pid() const { return pid_; }
  bool ok() const { return !display_.empty(); }

  // Ends the server at once, as a crash would. The display number stays this object's.
  void kill() { stop(SIGKILL); }
  // Starts the server again on the same display number; false when it did not start.
  bool start_again() {
    stop(SIGKILL);
    std::string display = display_;
    NumberLock lock;
    return start(display) && display_ == display;
  }

 private:
  // The machine-wide lock over choosing and starting test displays.
  class NumberLock {
   public:
    NumberLock() : fd_(::open("/tmp/.veldrune-test-displays.lock", O_RDWR | O_CREAT | O_CLOEXEC,
                              0666)) {
      if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~NumberLock() {
      if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    NumberLock(const NumberLock&) = delete;
    NumberLock& operator=(const NumberLock&) = delete;

   private:
    int fd_;
  };

  // Starts Xvfb on `display` and waits until it is ready (it writes its number to the pipe).
  bool start(const std::string& display) {
    display_.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      int fd_number = ::dup(fds[1]);  // without close-on-exec: the server writes to it
      std::string fd = std::to_string(fd_number);
      std::vector<const char*> argv = {"Xvfb", display.c_str()};
      for (const char* arg : {"-displayfd", fd.c_str(), "-screen", "0", screen_.c_str(),
                              "-nolisten", "tcp", "-noreset", "+extension", "RANDR", "+extension",
                              "XFIXES", "+extension", "XInputExtension", "+extension", "XTEST"}) {
        argv.push_back(arg);
      }
      argv.push_back(nullptr);
      ::execvp("Xvfb", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      return false;
    }
    pid_ = pid;
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty() && ":" + number == display) display_ = display;
    return ok();
  }

  void stop(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string screen_;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace veldrune::testing
