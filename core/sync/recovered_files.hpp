// Recovered copies: before folder sync deletes a local file because another computer deleted
// it, or overwrites a local version that conflicts with an incoming one, it moves the file
// into "Recovered files/<folder>/<sub-folders>" under a name stamped with the local time,
// "report (2024-05-01 14-03-09).pdf". The pruner removes copies whose stamp is more than 30
// days old; a copy renamed without its stamp is kept for ever.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/time.hpp"

namespace veldrune {

// The local time at whole seconds as "YYYY-MM-DD HH-MM-SS".
std::string recovery_stamp(Ticks local_ticks);

// "report.pdf" -> ("report", ".pdf"); "notes" -> ("notes", ""); ".bashrc" -> ("", ".bashrc");
// "x." -> ("x", "").
std::pair<std::string, std::string> split_extension(std::string_view name);

// The n-th name tried for a copy: "{stem} ({stamp}){ext}" for 1, "{stem} ({stamp}) {n}{ext}"
// from 2 on.
std::string recovered_name(std::string_view name, std::string_view stamp, unsigned n);

// "Recovered files/<default_share_name of the label>".
std::filesystem::path recovered_folder_for(const std::filesystem::path& recovered_dir,
                                           std::string_view label);

struct RecoveryPlace {
  std::filesystem::path recovered_dir;
  std::string label;
  Ticks local_now = 0;  // the clock's local time for the stamp
};

// Moves the entry `name` of the open folder `folder` (at `relative` inside the synced folder)
// into its recovered copies, keeping the folder part of the relative path. A name that is
// taken is never overwritten. When the move cannot be a rename (another file system), the file
// is copied and the original deleted. Errors are the file system's texts; on failure the
// entry stays where it was.
std::expected<void, std::string> recover_file(const RecoveryPlace& place, int folder,
                                              const std::string& name, std::string_view relative);

// The time of the last "(YYYY-MM-DD HH-MM-SS)" stamp in a copy's name, read as local ticks;
// none when there is none or it is not a date.
std::optional<Ticks> recovery_stamp_in(std::string_view name);

// Removes the copies under `recovered_dir` whose stamp is more than 30 days before `now`,
// then the folders left empty (deepest first; the folder itself stays). Failures are skipped.
// Returns how many copies were removed.
std::size_t prune_recovered_files(const std::filesystem::path& recovered_dir, Ticks now);

}  // namespace veldrune
