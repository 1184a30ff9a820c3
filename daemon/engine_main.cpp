// The entry of the engine module veldrune-engine.so, which the executable loads for the
// engine's roles only (see main.cpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/engine/run.hpp"
#include "daemon/linux/selftest.hpp"
#include "daemon/paths.hpp"

// `executable` is the path the executable resolved at its start (may be null); `argv` holds
// the program's arguments as main received them. Answers the exit status.
extern "C" __attribute__((visibility("default"))) int veldrune_engine_main(const char* executable,
                                                                           int argc, char** argv) {
  using namespace veldrune;
  adopt_executable_path(executable ? std::optional<std::filesystem::path>(executable)
                                   : std::nullopt);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string role = args.empty() ? "run" : args[0];
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (role == "debug-macos") return debug_macos(rest);
  if (role == "signin") return 2;  // the login-window helper is not built here
  return run_engine(Paths::from_environment(), rest);
}
