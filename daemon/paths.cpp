#include "daemon/paths.hpp"

#include <mutex>

#include "core/files.hpp"

namespace veldrune {

Paths Paths::from_environment() {
  Paths paths;
  paths.config_dir = default_config_dir();
  paths.data_dir = default_data_dir();
  if (auto instance = env_var("VELDRUNE_INSTANCE"); instance && !instance->empty()) {
    paths.instance = std::move(*instance);
  }
  return paths;
}

std::string Paths::instance_suffix() const { return instance ? "_" + *instance : std::string(); }

namespace {

struct ExecutablePath {
  std::once_flag once;
  std::optional<std::filesystem::path> path;  // written once under `once`
};

ExecutablePath& executable_cell() {
  static ExecutablePath cell;
  return cell;
}

}  // namespace

void adopt_executable_path(std::optional<std::filesystem::path> path) {
  ExecutablePath& cell = executable_cell();
  std::call_once(cell.once, [&] { cell.path = std::move(path); });
}

std::optional<std::filesystem::path> executable_path() {
  ExecutablePath& cell = executable_cell();
  std::call_once(cell.once, [&] {
    std::error_code ec;
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) cell.path = std::move(resolved);
  });
  return cell.path;
}

std::string program_name() {
  auto path = executable_path();
  if (path && path->stem() == "veldrune-agent") return "veldrune-agent";
  return "veldruned";
}

}  // namespace veldrune
