#include "daemon/linux/start_at_login.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/files.hpp"

namespace veldrune {
namespace {

// Characters that force quoting of an Exec= argument; inside quotes four of them take a
// backslash.
constexpr std::string_view kNeedsBackslashInQuotes = "\"`$\\";

std::optional<std::filesystem::path> autostart_file() {
  auto dir = autostart_dir();
  if (!dir) return std::nullopt;
  return *dir / kAutostartFileName;
}

std::filesystem::path running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("veldrune-agent") : path;
}

// The escapes of a Desktop Entry string value.
std::string escape_string_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> autostart_dir() {
  if (auto config = env_var("XDG_CONFIG_HOME"); config && !config->empty()) {
    return std::filesystem::path(*config) / "autostart";
  }
  if (auto home = env_var("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".config" / "autostart";
  }
  return std::nullopt;
}

std::string desktop_exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (kNeedsBackslashInQuotes.find(c) != std::string_view::npos) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::string autostart_entry(const std::filesystem::path& executable) {
  std::string name = executable.string();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Veldrune\n"
         "Comment=Share one keyboard and mouse with the computers nearby\n"
         "Exec=" +
         desktop_exec_argument(name) +
         " run\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

LinuxStartAtLogin::LinuxStartAtLogin(std::filesystem::path executable)
    : executable_(std::move(executable)) {}

bool LinuxStartAtLogin::is_enabled() {
  auto file = autostart_file();
  std::error_code ec;
  return file && std::filesystem::is_regular_file(*file, ec);
}

Result LinuxStartAtLogin::set_enabled(bool on) {
  auto file = autostart_file();
  if (!file) return std::unexpected("No home folder.");
  if (!on) {
    // ENOTDIR: a file stands where a folder of the path should be, so no entry exists.
    if (::unlink(file->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return std::unexpected(errno_text(errno));
    }
    return {};
  }
  auto executable = executable_.empty() ? running_executable() : executable_;
  return write_file_atomic(*file, autostart_entry(executable), 0644);
}

}  // namespace veldrune
