// What /proc tells about a running process, for the benchmarks that watch engines.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace veldrune::bench {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// user + system ticks from a /proc stat file (a process's or one thread's); -1 when unreadable.
inline long cpu_ticks(const std::filesystem::path& stat_path) {
  std::string stat = read_all(stat_path);
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

inline long cpu_ticks(pid_t pid) {
  return cpu_ticks(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
}

// Nanoseconds on a CPU of the process's threads alive now (their schedstat), without the tick's
// rounding of cpu_ticks; -1 when unreadable. Threads that ended are not counted.
inline long long cpu_ns(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks(
      std::filesystem::path("/proc") / std::to_string(pid) / "task", error);
  if (error) return -1;
  long long sum = 0;
  for (const auto& task : tasks) {
    std::istringstream fields(read_all(task.path() / "schedstat"));
    long long ns = 0;
    if (fields >> ns) sum += ns;
  }
  return sum;
}

// Resident memory in KiB; -1 when unreadable.
inline long rss_kib(pid_t pid) {
  std::istringstream status(
      read_all(std::filesystem::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace veldrune::bench
