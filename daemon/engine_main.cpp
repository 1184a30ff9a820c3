// The entry of the engine module veldrune-engine.so, which the executable loads for the
// engine's roles only (see main.cpp).
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/engine/run.hpp"
#include "daemon/linux/selftest.hpp"
#include "daemon/paths.hpp"
#include "daemon/signin/helper.hpp"

// `executable` is the path the executable resolved at its start (may be null); `argv` holds
// the program's arguments as main received them. Answers the exit status.
extern "C" __attribute__((visibility("default"))) int veldrune_engine_main(const char* executable,
                                                                           int argc, char** argv) {
  using namespace veldrune;
  // The cryptography library would keep its small secret buffers in a pool of locked pages,
  // each page between two committed guard pages (64 KiB cost 192 KiB). The pool goes to
  // whoever asks first: the curve's precomputed tables, which are public, fill all of it in
  // the first moments of every run, and the keys and session secrets that follow come from
  // the ordinary heap. A pool protects nothing here, so the engine keeps none.
  ::setenv("BOTAN_MLOCK_POOL_SIZE", "0", 0);
  // The C library gives each thread that allocates an arena of its own, up to eight per core,
  // each keeping what it once held. The engine's threads mostly wait; the few that allocate at
  // once (a session, the input stream) are served well enough by two.
  ::mallopt(M_ARENA_MAX, 2);
  adopt_executable_path(executable ? std::optional<std::filesystem::path>(executable)
                                   : std::nullopt);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string role = args.empty() ? "run" : args[0];
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (role == "debug-macos") return debug_macos(rest);
  if (role == "signin") {
    signin_helper_main();
    return 2;
  }
  return run_engine(Paths::from_environment(), rest);
}
