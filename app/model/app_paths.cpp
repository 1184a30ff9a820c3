#include "app/model/app_paths.hpp"

#include <QCoreApplication>
#include <cstdlib>

namespace veldrune::app {

namespace fs = std::filesystem;

namespace {

fs::path home() {
  const char* value = std::getenv("HOME");
  return value ? fs::path(value) : fs::path(".");
}

fs::path xdg_base(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value && *value) return value;
  return home() / fallback;
}

}  // namespace

std::string instance_suffix() {
  const char* value = std::getenv("VELDRUNE_INSTANCE");
  return value && *value ? std::string("_") + value : std::string();
}

fs::path config_dir() { return xdg_base("XDG_CONFIG_HOME", ".config") / "Veldrune"; }

fs::path data_dir() { return xdg_base("XDG_DATA_HOME", fs::path(".local") / "share") / "Veldrune"; }

AppPaths AppPaths::from_environment(const QStringList& arguments) {
  AppPaths paths;
  paths.state = data_dir() / "peer-features-state.json";
  qsizetype sample = arguments.indexOf("--sample");
  if (sample >= 0 && sample + 1 < arguments.size()) {
    paths.state = fs::absolute(arguments[sample + 1].toStdString());
  }
  paths.config = config_dir() / "config.json";
  paths.engine_lock = data_dir() / ("agent" + instance_suffix() + ".lock");
  paths.engine_quit = data_dir() / ("agent" + instance_suffix() + ".quit");
  return paths;
}

fs::path engine_program() {
  return fs::path(QCoreApplication::applicationDirPath().toStdString()) / "veldrune-agent";
}

}  // namespace veldrune::app
