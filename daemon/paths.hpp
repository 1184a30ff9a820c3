// The folders computed once at program entry and handed to every role of the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veldrune {

struct Paths {
  std::filesystem::path config_dir;     // config.json lives here
  std::filesystem::path data_dir;       // state document, keys, lock files, Logs, Sync
  std::optional<std::string> instance;  // VELDRUNE_INSTANCE when set and not empty

  // From the environment; nothing is created on disk.
  static Paths from_environment();

  // "_" + instance, or empty. Appended to pipe and lock names, never to the log's.
  std::string instance_suffix() const;
};

// "veldrune-agent" when the running executable has exactly that name, else "veldruned".
std::string program_name();

// The running executable's real path, resolved once at the first call so that a restart
// starts this program even if the file was replaced meanwhile.
std::optional<std::filesystem::path> executable_path();
// Takes the path the executable resolved at its start, for the engine module, which has its
// own copy of this code. Does nothing once the path is known.
void adopt_executable_path(std::optional<std::filesystem::path> path);

inline constexpr const char* kVersionText = VELDRUNE_VERSION;

}  // namespace veldrune
