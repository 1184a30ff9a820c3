// The process-wide engine log: "[HH:MM:SS.mmm] message" lines appended to agent.log and
// echoed to standard error. Any thread may log; logging never fails towards the caller.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace veldrune {

// A log that grows past this (at start or while running) is moved aside to "{path}.1".
inline constexpr std::uintmax_t kMaxLogBytes = 10u << 20;

// Sets (or, with none, clears) the log file. Before it is set, lines go to stderr only. A file
// of more than kMaxLogBytes at the path is first moved to "{path}.1" (replacing the previous
// old copy), and the file is made private (0600): the log names computers and addresses. The
// file is never opened through a link planted at the path.
void set_log_file(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> log_file();

void write_log(std::string_view message);

template <class... Args>
void log_fmt(fmt::format_string<Args...> format, Args&&... args) {
  write_log(fmt::format(format, std::forward<Args>(args)...));
}

// Lines that another computer can cause (refusals, failed requests): at most `per_minute` in
// each minute, so a flood of connections cannot grow the log. The first line let through after
// some were held back says how many.
class LogLimiter {
 public:
  explicit LogLimiter(std::uint32_t per_minute, std::function<std::int64_t()> now_ms = {});
  // The line to write, or none when this minute's lines are used up (it is then counted).
  std::optional<std::string> admit(std::string_view line);

 private:
  const std::uint32_t per_minute_;
  const std::function<std::int64_t()> now_ms_;
  std::mutex lock_;
  std::optional<std::int64_t> window_start_;  // guarded by lock_
  std::uint32_t used_ = 0;                    // guarded by lock_
  std::uint64_t held_back_ = 0;               // guarded by lock_
};

// The line as written, without the newline, for a time given in ticks (100 ns units).
std::string log_line(std::int64_t utc_ticks, std::string_view message);

}  // namespace veldrune
