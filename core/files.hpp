// Small file-system services shared by every part of the engine: the base folders, the
// names joined to them, environment variables, atomic file replacement and private files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veldrune {

namespace fs = std::filesystem;

// The variable's value, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

// HOME, or "." when it is unset or not valid text.
fs::path home_dir();
// SNAP_REAL_HOME when set and not empty, else HOME, else the empty path.
fs::path real_home_dir();

// The config folder: $XDG_CONFIG_HOME (when set and not empty) or ~/.config, then "Veldrune".
fs::path default_config_dir();
// The data folder. On Linux: $XDG_DATA_HOME (when set and not empty) or ~/.local/share,
// then "Veldrune". This is the one place that maps the data folder to the platform.
fs::path default_data_dir();

fs::path config_path(const fs::path& config_dir);             // config.json
fs::path peer_features_state_path(const fs::path& data_dir);  // peer-features-state.json
fs::path logs_dir(const fs::path& data_dir);                  // Logs
fs::path sync_dir(const fs::path& data_dir);                  // Sync
fs::path recovered_files_dir(const fs::path& data_dir);       // Recovered files

// Reads a whole file. The error is the operating system's message.
std::expected<std::string, std::string> read_file(const fs::path& path);

// Replaces the file in one step: writes a new file "{path}.{random}.tmp" beside it, then
// renames it over the path, after creating missing parent folders. Readers see the old file
// or the new one, never a mix. The temporary file is made with O_EXCL and O_NOFOLLOW, so
// nothing planted at its name (a link to a file elsewhere) is ever written through; a link at
// the path itself is replaced, not followed. Files are private (0600) unless `mode` says
// otherwise (then before the umask).
std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   unsigned mode = 0600);

// Makes the folder and its missing ancestors, each private (0700) whatever the umask: what the
// engine keeps names computers and holds other people's files. Folders already there keep
// their modes.
std::expected<void, std::string> make_private_folders(const fs::path& path);

// Permission bits 0600.
std::expected<void, std::string> set_owner_only(const fs::path& path);

// The current error number as a sentence-like text ("No such file or directory").
std::string errno_text(int err);

}  // namespace veldrune
