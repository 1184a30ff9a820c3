// The process-wide engine log: "[HH:MM:SS.mmm] message" lines appended to agent.log and
// echoed to standard error. Any thread may log; logging never fails towards the caller.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veldrune {

// Sets (or, with none, clears) the log file. Before it is set, lines go to stderr only.
void set_log_file(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> log_file();

void write_log(std::string_view message);

template <class... Args>
void log_fmt(fmt::format_string<Args...> format, Args&&... args) {
  write_log(fmt::format(format, std::forward<Args>(args)...));
}

// Text from another computer as it may appear in a log line: at most `max` bytes of it, valid
// UTF-8, control characters as "?", so it can neither forge lines nor grow them.
std::string loggable(std::string_view text, std::size_t max = 64);

// The line as written, without the newline, for a time given in ticks (100 ns units).
std::string log_line(std::int64_t utc_ticks, std::string_view message);

}  // namespace veldrune
