// Figures of a running engine on the test platform: idle CPU and memory, and the time from
// `veldrune-agent send set_...` to the changed config.json. Prints figures; asserts nothing.
// The engine runs in a private network namespace, as everywhere.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using veldrune::bench::cpu_ticks;
using veldrune::bench::read_all;
using veldrune::bench::rss_kib;

}  // namespace

int main() {
  fs::path agent = fs::path(VELDRUNE_BENCH_AGENT);
  char dir_template[] = "/tmp/veldrune-bench-XXXXXX";
  fs::path root = ::mkdtemp(dir_template);
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("VELDRUNE_TEST_PLATFORM", "fake", 1);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::freopen("/dev/null", "w", stderr);
    ::execlp("unshare", "unshare", "--net", "--", agent.c_str(), "run",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  fs::path log = root / "data" / "Veldrune" / "Logs" / "agent.log";
  auto deadline = Clock::now() + 20s;
  while (read_all(log).find("Listening for commands") == std::string::npos) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "the engine did not start (unshare --net needs root)\n");
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }

  int idle_secs = 30;
  if (const char* secs = std::getenv("VELDRUNE_BENCH_IDLE_SECS")) idle_secs = std::atoi(secs);
  std::this_thread::sleep_for(2s);
  long before = cpu_ticks(pid);
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_secs));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = double(cpu_ticks(pid) - before) / double(::sysconf(_SC_CLK_TCK)) / seconds;
  std::printf("engine idle: %.3f%% of one core over %.0f s, resident %.1f MiB\n", cpu * 100,
              seconds, rss_kib(pid) / 1024.0);

  fs::path config = root / "config" / "Veldrune" / "config.json";
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    bool value = i % 2 == 0;
    std::string want = std::string("\"MultiPairedKeyboard\": ") + (value ? "true" : "false");
    std::string command = agent.string() +
                          " send set_multi_paired_keyboard:" + (value ? "true" : "false") +
                          " >/dev/null 2>&1";
    auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) break;
    while (read_all(config).find(want) == std::string::npos && Clock::now() - t0 < 5s) {
      std::this_thread::sleep_for(200us);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    std::printf(
        "send set_... to changed config.json: median %.2f ms, max %.2f ms (%zu runs, "
        "client start included)\n",
        ms[ms.size() / 2], ms.back(), ms.size());
  }
  std::system((agent.string() + " send quit >/dev/null 2>&1").c_str());
  std::this_thread::sleep_for(1s);
  fs::remove_all(root);
  return 0;
}
