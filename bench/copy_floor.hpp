// The system's own copy, timed: the floor that copies between computers are printed beside.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

extern char** environ;

namespace veldrune::bench {

// Seconds `cp -r from to` takes, or -1 when it fails.
inline double cp_seconds(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string source = from.string();
  std::string target = to.string();
  char cp[] = "cp";
  char recursive[] = "-r";
  char* argv[] = {cp, recursive, source.data(), target.data(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace veldrune::bench
