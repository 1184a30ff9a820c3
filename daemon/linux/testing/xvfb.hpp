// A private Xvfb server for one test: started on a free display number chosen by the
// server itself (-displayfd), so tests running in parallel never share a display.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace veldrune::testing {

class Xvfb {
 public:
  // kLowestFree leaves the number to the server, which takes the lowest free one. A test that
  // kills its server and starts it again takes kRestartable: a number far above those, so that
  // no other test's server takes it in between.
  enum Numbering { kLowestFree, kRestartable };

  explicit Xvfb(const std::string& screen = "1920x1080x24", Numbering numbering = kLowestFree)
      : screen_(screen) {
    if (numbering == kLowestFree) {
      start("");
      return;
    }
    int first = 100 + static_cast<int>(::getpid() % 800);
    for (int n = first; n < first + 20 && !start(":" + std::to_string(n)); ++n) stop(SIGKILL);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { stop(SIGTERM); }

  // ":N", or empty when the server did not start.
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

  // Ends the server at once, as a crash would. The display number stays this object's.
  void kill() { stop(SIGKILL); }
  // Starts the server again on the same display number; false when it did not start.
  bool start_again() {
    stop(SIGKILL);
    std::string display = display_;
    return start(display) && display_ == display;
  }

 private:
  // Starts Xvfb on `display`, or on a free number when it is empty.
  bool start(const std::string& display) {
    display_.clear();
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      std::vector<const char*> argv = {"Xvfb"};
      if (!display.empty()) argv.push_back(display.c_str());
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
    if (!number.empty()) display_ = ":" + number;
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
