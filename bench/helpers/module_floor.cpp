// The floor of an engine's memory: a program that loads the engine module, with every library
// it needs, and runs none of it. Prints "ready" once loaded, then waits until its standard input
// ends. Usage: module_floor MODULE_PATH
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2 || ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == nullptr) return 1;
  std::puts("ready");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
