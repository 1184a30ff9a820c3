// A stand-in for veldrune-agent in the application's tests. It keeps the real program's
// single-instance lock ($XDG_DATA_HOME/Veldrune/agent.lock, exit status 3 when another holds
// it) and records every run and every command client in $VELDRUNE_FAKE_AGENT_DIR:
//   runs  one line per `run`: "run PID", or "successor PID" for an engine it started itself;
//         "holds PID" once an engine that keeps running has the lock, "stops PID" at its end
//   sent  for each `send`: "begin ARGS" when it starts (the arguments after "send"), then for
//         `send -` "input TEXT" (what came on standard input), and "end" when it ends
// What the n-th `run` does is line n of the file "plan" (then "hold"):
//   hold      keeps the lock until SIGTERM, then exits 0
//   exit N    exits with status N at once
//   replace   starts a successor that takes over the lock, then exits 70 (a watchdog)
//   restart   the same, exiting 0 (a restart command)
//   signal    dies of SIGKILL
// A client waits $VELDRUNE_FAKE_SEND_MS milliseconds before it ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

fs::path record_dir() { return std::getenv("VELDRUNE_FAKE_AGENT_DIR"); }

void record(const std::string& file, const std::string& line) {
  std::ofstream out(record_dir() / file, std::ios::app);
  out << line << "\n";
}

int count_runs() {
  std::ifstream in(record_dir() / "runs");
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.starts_with("run ");
  return n;
}

std::string plan_for(int run) {
  std::ifstream in(record_dir() / "plan");
  std::string line;
  for (int i = 0; std::getline(in, line); ++i) {
    if (i == run) return line;
  }
  return "hold";
}

int lock_fd() {
  fs::path dir = fs::path(std::getenv("XDG_DATA_HOME")) / "Veldrune";
  fs::create_directories(dir);
  return ::open((dir / "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

volatile sig_atomic_t terminated = 0;

int hold() {
  ::signal(SIGTERM, [](int) { terminated = 1; });
  record("runs", "holds " + std::to_string(::getpid()));
  while (!terminated) ::pause();
  record("runs", "stops " + std::to_string(::getpid()));
  return 0;
}

void start_successor() {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string parent = std::to_string(::getpid());
  char* argv[] = {self.data(), const_cast<char*>("successor"), parent.data(), nullptr};
  pid_t pid;
  ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
}

int successor() {
  record("runs", "successor " + std::to_string(::getpid()));
  int fd = lock_fd();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return hold();
}

int run() {
  int index = count_runs();
  record("runs", "run " + std::to_string(::getpid()));
  int fd = lock_fd();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return 3;
  std::istringstream plan(plan_for(index));
  std::string word;
  plan >> word;
  if (word == "exit") {
    int status = 0;
    plan >> status;
    return status;
  }
  if (word == "replace" || word == "restart") {
    start_successor();
    return word == "replace" ? 70 : 0;
  }
  if (word == "signal") ::raise(SIGKILL);
  return hold();
}

int send(int argc, char** argv) {
  std::string arguments;
  for (int i = 2; i < argc; ++i) arguments += (i > 2 ? " " : "") + std::string(argv[i]);
  record("sent", "begin " + arguments);
  if (arguments == "-") {
    std::ostringstream input;
    input << std::cin.rdbuf();
    record("sent", "input " + input.str());
  }
  if (const char* wait = std::getenv("VELDRUNE_FAKE_SEND_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(wait)));
  }
  record("sent", "end");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "run";
  if (command == "run") return run();
  if (command == "successor") return successor();
  if (command == "send") return send(argc, argv);
  return 2;
}
