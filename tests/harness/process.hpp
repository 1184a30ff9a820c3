// Child processes for multi-process tests: started with an explicit environment, their
// output kept in files, every wait bounded, and killed if a test leaves them running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veldrune::testing {

using Env = std::map<std::string, std::string>;

class Child {
 public:
  Child() = default;
  // Starts argv[0] (searched in PATH) with exactly `env`; stdout and stderr go to the files,
  // standard input comes from `in`.
  Child(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& out,
        const std::filesystem::path& err, const std::filesystem::path& in = "/dev/null");
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // The exit status (128 + signal when killed), or none when it is still running after the
  // limit.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running();
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct CommandResult {
  int status = -1;  // -1 when it did not end within its limit
  std::string out;
  std::string err;
};

// Runs a command to its end (killed after the limit), with `input` on its standard input.
CommandResult run_command(const std::vector<std::string>& argv, const Env& env,
                          std::chrono::milliseconds limit = std::chrono::seconds(30),
                          std::string_view input = {});

// Polls `condition` every 20 ms until it holds or the limit passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_text(const std::filesystem::path& path);

// Memory of a running process from /proc/PID/status, in KiB: "VmRSS" (resident now) or
// "VmHWM" (the most it was resident); none when unreadable.
std::optional<long> memory_kib(pid_t pid, std::string_view field);
// Starts the process's VmHWM again from what is resident now; false when refused.
bool restart_peak_memory(pid_t pid);

}  // namespace veldrune::testing
