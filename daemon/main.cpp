#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("veldrune-agent %s\n", VELDRUNE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: veldrune-agent --version\n");
  return 2;
}
