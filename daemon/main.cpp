#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/cli.hpp"
#include "daemon/paths.hpp"

int main(int argc, char** argv) {
  // Resolve our own path before anything can replace the file: a restart starts this program.
  veldrune::executable_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = veldrune::cli_main(args);
  // Detached threads may still run: end the process without running static destructors
  // under them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
