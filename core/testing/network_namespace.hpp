// Network namespaces for tests that change interfaces or send broadcasts: what they do never
// reaches the machine's own network.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"

namespace veldrune::testing {

// Runs `body` on a thread of its own in a new, empty network namespace: the interfaces it
// changes are its own, and commands it starts inherit the namespace.
inline void in_own_network(const std::function<void()>& body) {
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot make a network namespace: " << std::strerror(errno);
      return;
    }
    body();
  });
  thread.join();
}

// Runs a shell command (in the calling thread's namespace); a failure fails the test.
inline void run_command(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Another empty namespace beside the calling thread's, as a second computer on a wire: made
// on a thread inside in_own_network, which stays in its own namespace.
class OtherNetwork {
 public:
  OtherNetwork() {
    UniqueFd here(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!here || ::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot make a second network namespace: " << std::strerror(errno);
      return;
    }
    there_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (::setns(here.get(), CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot return to the first namespace: " << std::strerror(errno);
    }
  }

  // What `ip link set DEV netns ...` takes to move an interface there.
  std::string path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(there_.get());
  }

  // Runs `body` on the calling thread inside the other namespace, then goes back: sockets made
  // in `body` stay there, and so do commands it runs.
  void enter(const std::function<void()>& body) const {
    UniqueFd back(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!back || !there_ || ::setns(there_.get(), CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter the second namespace: " << std::strerror(errno);
      return;
    }
    body();
    if (::setns(back.get(), CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot return from the second namespace: " << std::strerror(errno);
    }
  }

 private:
  UniqueFd there_;
};

}  // namespace veldrune::testing
