#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/unique_fd.hpp"

namespace veldrune {
namespace {

std::mutex log_mutex;
std::optional<std::filesystem::path> log_path;  // guarded by log_mutex

std::int64_t now_ticks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// Moves the log to "{path}.1" (replacing the previous old copy) and keeps that copy private:
// a run that left it readable to others must not leave it so.
void move_aside(const std::filesystem::path& path) {
  std::filesystem::path old = path;
  old += ".1";
  std::error_code ec;
  std::filesystem::rename(path, old, ec);
  if (!ec) ::chmod(old.c_str(), 0600);
}

// Opened per line, so a log file removed while we run is simply made again; never through a
// link planted in its place.
UniqueFd open_log(const std::filesystem::path& path) {
  return UniqueFd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
}

}  // namespace

void set_log_file(std::optional<std::filesystem::path> path) {
  if (path) {
    std::error_code ec;
    if (std::filesystem::file_size(*path, ec) > kMaxLogBytes && !ec) move_aside(*path);
    if (UniqueFd fd = open_log(*path)) ::fchmod(fd.get(), 0600);
  }
  std::lock_guard lock(log_mutex);
  log_path = std::move(path);
}

std::optional<std::filesystem::path> log_file() {
  std::lock_guard lock(log_mutex);
  return log_path;
}

std::string log_line(std::int64_t ticks, std::string_view message) {
  constexpr std::int64_t kTicksPerDay = 864'000'000'000;
  std::int64_t rest = ((ticks % kTicksPerDay) + kTicksPerDay) % kTicksPerDay;
  std::int64_t ms = rest / 10'000;
  return fmt::format("[{:02}:{:02}:{:02}.{:03}] {}", ms / 3'600'000, ms / 60'000 % 60,
                     ms / 1000 % 60, ms % 1000, message);
}

LogLimiter::LogLimiter(std::uint32_t per_minute, std::function<std::int64_t()> now_ms)
    : per_minute_(per_minute), now_ms_(std::move(now_ms)) {}

std::optional<std::string> LogLimiter::admit(std::string_view line) {
  std::int64_t now = now_ms_ ? now_ms_()
                             : std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
  std::lock_guard lock(lock_);
  if (!window_start_ || now < *window_start_ || now - *window_start_ >= 60'000) {
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= per_minute_) {
    ++held_back_;
    return std::nullopt;
  }
  ++used_;
  std::string out(line);
  if (held_back_ > 0) {
    out += fmt::format(" ({} similar line{} left out)", held_back_, held_back_ == 1 ? "" : "s");
    held_back_ = 0;
  }
  return out;
}

void write_log(std::string_view message) {
  // Ticks since 1970 have the same time of day as ticks since year 1 (whole days apart).
  std::string line = log_line(now_ticks(), message);
  line += '\n';
  {
    std::lock_guard lock(log_mutex);
    if (log_path) {
      UniqueFd fd = open_log(*log_path);
      // Moved aside while running too, so a flood of lines costs at most two files' worth.
      struct stat st {};
      if (fd && ::fstat(fd.get(), &st) == 0 &&
          static_cast<std::uintmax_t>(st.st_size) > kMaxLogBytes) {
        move_aside(*log_path);
        fd = open_log(*log_path);
      }
      if (fd) {
        [[maybe_unused]] ssize_t n = ::write(fd.get(), line.data(), line.size());
      }
    }
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace veldrune
