// Files for tests, made with a chosen age.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace veldrune::testing {

// Writes the file (and its folders) and dates it `age` in the past, so that a folder scan
// takes it as settled at once.
inline void write_aged_file(const std::filesystem::path& path, std::string_view text,
                            std::chrono::seconds age) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec -= age.count();
  const timespec times[2] = {t, t};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace veldrune::testing
