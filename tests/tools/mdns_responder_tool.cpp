// The install page's name responder alone, for the multi-process tests, which run it in their
// own network namespaces: `mdns_responder_tool MACHINE-NAME` prints "name: <chosen name>" and
// every log line on standard output, and on SIGTERM or SIGINT stops it and exits with 0.
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "daemon/engine/offices/mdns_responder.hpp"

namespace {

std::mutex output_lock;

void print_line(const std::string& line) {
  std::lock_guard lock(output_lock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: mdns_responder_tool MACHINE-NAME\n", stderr);
    return 2;
  }
  // Blocked before any thread starts, so only sigwait below takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto responder = veldrune::MdnsResponder::start(argv[1], print_line);
  if (!responder) {
    std::fprintf(stderr, "cannot start: %s\n", responder.error().c_str());
    return 1;
  }
  print_line("name: " + (*responder)->name());
  int received = 0;
  sigwait(&stop_signals, &received);
  responder->reset();
  print_line("stopped");
  return 0;
}
