// Where the application finds the engine's files and program. The folders follow the
// engine's one rule: $XDG_CONFIG_HOME/Veldrune and $XDG_DATA_HOME/Veldrune, each variable
// counting only when set and not empty, else ~/.config and ~/.local/share.
#pragma once

#include <QStringList>
#include <filesystem>
#include <string>

namespace veldrune::app {

struct AppPaths {
  std::filesystem::path state;        // the state document (or the "--sample" document)
  std::filesystem::path config;       // config.json
  std::filesystem::path engine_lock;  // the engine's single-instance lock file
  std::filesystem::path engine_quit;  // left by an engine that quit on command

  // From the environment and the command line ("--sample PATH" names another document).
  static AppPaths from_environment(const QStringList& arguments);
};

// "_" and VELDRUNE_INSTANCE when it is set, else nothing: several copies on one account keep
// their files apart by it, as the engine's do.
std::string instance_suffix();

std::filesystem::path config_dir();
std::filesystem::path data_dir();

// The engine program "veldrune-agent" beside the application's own executable.
std::filesystem::path engine_program();

}  // namespace veldrune::app
