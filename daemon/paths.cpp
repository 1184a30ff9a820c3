#include "daemon/paths.hpp"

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

std::optional<std::filesystem::path> executable_path() {
  static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return resolved;
  }();
  return path;
}

std::string program_name() {
  auto path = executable_path();
  if (path && path->stem() == "veldrune-agent") return "veldrune-agent";
  return "veldruned";
}

}  // namespace veldrune
