// What /proc tells about a running process, for the benchmarks that watch engines.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace veldrune::bench {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The numbers of a /proc stat file (a process's or one thread's) after the command name,
// keyed by their field number in proc(5); empty when unreadable.
inline std::map<int, long> stat_numbers(const std::filesystem::path& stat_path) {
  std::string stat = read_all(stat_path);
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::map<int, long> out;
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    char* end = nullptr;
    const long value = std::strtol(field.c_str(), &end, 10);
    if (end != field.c_str() && *end == '\0') out[number] = value;
  }
  return out;
}

// user + system ticks from a /proc stat file; -1 when unreadable.
inline long cpu_ticks(const std::filesystem::path& stat_path) {
  auto numbers = stat_numbers(stat_path);
  if (!numbers.contains(14) || !numbers.contains(15)) return -1;
  return numbers[14] + numbers[15];
}

inline long cpu_ticks(pid_t pid) {
  return cpu_ticks(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
}

// Page faults the process took without reading a disk (its threads that ended included): on a
// virtual machine each can cost more than the work around it. -1 when unreadable.
inline long minor_faults(pid_t pid) {
  auto numbers = stat_numbers(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  return numbers.contains(10) ? numbers[10] : -1;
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
