// Outside programs started without a shell: an argument vector searched in PATH, standard
// input fed from memory, output collected up to a limit, and a time-out after which the
// program is killed. Nothing here ever raises SIGPIPE in the engine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veldrune {

struct ChildRun {
  std::string input;  // written to standard input, then it is closed
  std::chrono::milliseconds time_limit{10'000};
  std::size_t output_limit = 64u << 20;  // bytes of standard output kept
  std::size_t error_limit = 64u << 10;   // bytes of standard error kept
  bool keep_output = true;               // false: output and error output are discarded
};

struct ChildResult {
  std::optional<int> exit_code;  // none when killed by a signal
  bool timed_out = false;        // killed by us after the time limit
  bool output_cut = false;       // standard output went past the limit (the rest was dropped)
  std::string output;
  std::string error_output;
};

// Runs argv[0] (found through PATH) to its end. The error is the system's text when the
// program cannot be started (for example "No such file or directory").
std::expected<ChildResult, std::string> run_child(const std::vector<std::string>& argv,
                                                  const ChildRun& run);

// Variables (name, value) added to the engine's environment for a program.
using EnvironmentAdditions = std::vector<std::pair<std::string, std::string>>;

// Starts argv[0] with standard input, output and error on /dev/null and does not wait for it;
// a detached thread reaps it. It gets the engine's environment with `extra_env` set. The error
// is the system's text.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv,
                                                const EnvironmentAdditions& extra_env = {});

}  // namespace veldrune
