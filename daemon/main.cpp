// veldrune-agent: one executable with several roles. The command-line client runs here. The
// engine's roles (run, signin, debug-macos) live in the engine module beside the executable
// and are loaded only for them, so that a client call maps none of the libraries the engine
// needs (desktop, sound, cryptography, Unicode).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/cli.hpp"
#include "daemon/paths.hpp"

namespace {

constexpr const char* kEngineModule = "veldrune-engine.so";
constexpr const char* kEngineEntry = "veldrune_engine_main";  // see engine_main.cpp
using EngineMain = int (*)(const char* executable, int argc, char** argv);

int run_engine_module(int argc, char** argv) {
  auto executable = veldrune::executable_path();
  if (!executable) {
    std::fputs("Cannot find the engine: the path of this program is unknown.\n", stderr);
    return 1;
  }
  std::string module = (executable->parent_path() / kEngineModule).string();
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = handle ? reinterpret_cast<EngineMain>(::dlsym(handle, kEngineEntry)) : nullptr;
  if (!entry) {
    std::fprintf(stderr, "Cannot load the engine: %s\n", ::dlerror());
    return 1;
  }
  return entry(executable->c_str(), argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // Resolve our own path before anything can replace the file: a restart starts this program.
  veldrune::executable_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status =
      veldrune::is_engine_role(args) ? run_engine_module(argc, argv) : veldrune::cli_main(args);
  // Detached threads may still run: end the process without running static destructors
  // under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
