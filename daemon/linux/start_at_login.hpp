// Start at login through an XDG autostart entry: "veldrune-agent.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) that runs "{executable} run".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/platform/platform.hpp"

namespace veldrune {

inline constexpr const char* kAutostartFileName = "veldrune-agent.desktop";

// The autostart folder, or none when neither XDG_CONFIG_HOME nor HOME is set.
std::optional<std::filesystem::path> autostart_dir();

// One argument of an Exec= line: always quoted, with the Desktop Entry escapes for quoted
// arguments, "%" doubled, and the string-value escapes applied on top.
std::string desktop_exec_argument(const std::string& argument);

// The whole autostart entry for the executable.
std::string autostart_entry(const std::filesystem::path& executable);

class LinuxStartAtLogin : public StartAtLogin {
 public:
  // `executable` is the program the entry starts; empty means the running one.
  explicit LinuxStartAtLogin(std::filesystem::path executable = {});

  // True when the entry exists.
  bool is_enabled() override;
  // On: writes the entry (idempotent). Off: removes it; an entry already gone is success.
  // Failures answer the system's error text, or "No home folder.".
  Result set_enabled(bool on) override;

 private:
  std::filesystem::path executable_;
};

}  // namespace veldrune
