#include "daemon/engine/watchdog.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "core/files.hpp"
#include "core/text_parts.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/run.hpp"
#include "daemon/paths.hpp"

extern char** environ;

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchdogTick = 5s;
constexpr auto kClockJump = 30s;
constexpr int kMostRestarts = 3;
constexpr auto kRestartWindow = 30min;

std::string entry_lines(const std::vector<BusyWorker>& workers) {
  std::string text;
  for (const auto& worker : workers) {
    if (!text.empty()) text += '\n';
    text += fmt::format("  {}: {} s", worker.name, worker.seconds);
  }
  return text;
}

std::int64_t whole_seconds(SteadyTime start, SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
}

// Writes the report and either replaces this process or, after too many recent
// replacements, tells the user once and keeps running.
void handle_hang(Engine& engine, const std::vector<BusyWorker>& stuck, const NoticeFn& notice) {
  engine.log(hang_log_line(stuck));
  fs::path crashes = crashes_folder(logs_dir(engine.paths.data_dir));
  auto running = busy_workers(engine.watchdog.entries(), std::chrono::steady_clock::now());
  int recent = 0;
  std::optional<fs::path> report;
  {
    // The crash notices rename reports as they tell them: counted beside a rename, a report
    // could be missed, and a report to set aside could be told first.
    std::lock_guard lock(crashes_folder_lock());
    recent = recent_hang_reports(crashes, std::chrono::system_clock::now());
    report = crash_report_path("hang", "the engine stopped responding",
                               hang_report_text(stuck, running));
    if (report && recent >= kMostRestarts) {
      // Not told as a new report: the user hears of it below.
      std::error_code ec;
      fs::rename(*report, report->parent_path() / "hang.txt", ec);
    }
  }
  if (report) engine.log(fmt::format("[Watchdog] Hang report: {}", report->string()));

  if (recent < kMostRestarts) {
    auto started = start_replacement_engine();
    if (started) {
      engine.log("[Watchdog] Restarting Veldrune.");
      std::fflush(nullptr);
      ::_exit(kWatchdogExitStatus);
    }
    engine.log(fmt::format("[Watchdog] Couldn't restart Veldrune: {}", started.error()));
    return;
  }
  engine.log(fmt::format("[Watchdog] Not restarting: it already restarted {} times in {} minutes.",
                         recent, kRestartWindow.count()));
  if (!engine.test_platform && notice) {
    notice("Veldrune stopped responding",
           "It wasn't restarted, as this happened several times. Quit Veldrune and start it "
           "again. If it keeps happening, contact support: the details are in Veldrune's Logs "
           "folder, under crashes.");
  }
}

}  // namespace

void WatchdogRegistry::beat(const std::string& worker) {
  std::lock_guard lock(mutex_);
  started_[worker] = std::chrono::steady_clock::now();
}

void WatchdogRegistry::clear(const std::string& worker) {
  std::lock_guard lock(mutex_);
  started_.erase(worker);
}

std::map<std::string, SteadyTime> WatchdogRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void WatchdogRegistry::restart_all(SteadyTime now) {
  std::lock_guard lock(mutex_);
  for (auto& [name, start] : started_) start = now;
}

std::chrono::seconds watchdog_limit(const std::string& worker) {
  if (auto text = env_var("VELDRUNE_WATCHDOG_LIMIT_SECS")) {
    if (auto secs = parse_decimal<std::uint64_t>(*text)) {
      constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;  // keeps the sums in range
      return std::chrono::seconds(static_cast<std::int64_t>(std::min(*secs, kCentury)));
    }
  }
  if (worker == "watchdog-probe") return 60s;
  if (worker == "maintenance" || worker == "policy") return 600s;
  return 180s;
}

std::vector<BusyWorker> stuck_workers(const std::map<std::string, SteadyTime>& table,
                                      SteadyTime now) {
  std::vector<BusyWorker> stuck;
  for (const auto& [name, start] : table) {
    if (now - start > watchdog_limit(name)) stuck.push_back({name, whole_seconds(start, now)});
  }
  return stuck;
}

std::vector<BusyWorker> busy_workers(const std::map<std::string, SteadyTime>& table,
                                     SteadyTime now) {
  std::vector<BusyWorker> busy;
  for (const auto& [name, start] : table) busy.push_back({name, whole_seconds(start, now)});
  return busy;
}

std::string hang_report_text(const std::vector<BusyWorker>& stuck,
                             const std::vector<BusyWorker>& running) {
  return fmt::format("Stuck (past its limit):\n{}\n\nRunning at the time:\n{}\n",
                     entry_lines(stuck), entry_lines(running));
}

std::string hang_log_line(const std::vector<BusyWorker>& stuck) {
  std::string names;
  for (const auto& worker : stuck) {
    if (!names.empty()) names += ", ";
    names += fmt::format("{} ({} s)", worker.name, worker.seconds);
  }
  return fmt::format("[Watchdog] Veldrune stopped responding: {}.", names);
}

int recent_hang_reports(const fs::path& crashes, std::chrono::system_clock::time_point now) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(crashes, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find("-engine-hang") == std::string::npos) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (modified <= now && now - modified < kRestartWindow) ++count;
  }
  return count;
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& options, long own_pid) {
  std::vector<std::string> args = {"run"};
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == "--after-pid") {
      ++i;  // its value goes too
      continue;
    }
    args.push_back(options[i]);
  }
  args.push_back("--after-pid");
  args.push_back(std::to_string(own_pid));
  return args;
}

std::expected<void, std::string> start_replacement_engine() {
  auto path = executable_path();
  if (!path) return std::unexpected("the path of the running program is unknown");
  std::string program = path->string();
  auto args = restart_arguments(saved_options(), static_cast<long>(::getpid()));
  std::vector<char*> argv = {program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return std::unexpected(errno_text(error));
  return {};
}

void watchdog_probe(Engine& engine) {
  { std::shared_lock lock(engine.config->lock); }
  engine.touch_thread_lock();
  engine.touch_stop_lock();
}

void watchdog_loop(std::weak_ptr<Engine> weak, NoticeFn notice) {
  auto last = std::chrono::steady_clock::now();
  bool reported = false;
  for (;;) {
    auto engine = weak.lock();
    if (!engine || !engine->wait_unless_stopping(kWatchdogTick)) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last > kClockJump) engine->watchdog.restart_all(now);
    auto stuck = stuck_workers(engine->watchdog.entries(), now);
    if (!stuck.empty() && !reported) {
      handle_hang(*engine, stuck, notice);
      reported = true;
    } else {
      reported = !stuck.empty();
    }
    last = now;
  }
}

void start_watchdog(const std::shared_ptr<Engine>& engine, NoticeFn notice) {
  if (std::getenv("VELDRUNE_NO_WATCHDOG") != nullptr) return;
  spawn_worker(engine, "watchdog-probe", 5s, 5s, watchdog_probe);
  try {
    std::thread([weak = std::weak_ptr<Engine>(engine), notice = std::move(notice)] {
      set_thread_name("veldrune-watchdog");
      install_thread_signal_stack();
      watchdog_loop(weak, notice);
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be made: the engine runs unwatched.
  }
}

void start_crash_test(const std::shared_ptr<Engine>& engine) {
  auto mode = env_var("VELDRUNE_CRASH_TEST");
  if (!mode || (*mode != "panic" && *mode != "fault" && *mode != "hang")) return;
  engine->log(fmt::format("[Crash test] {} in 3 s.", *mode));
  if (*mode == "hang") {
    // The pass keeps its watchdog entry until the engine stops, and holds no lock meanwhile.
    spawn_worker(engine, "crash-test", 3s, 3s, [](Engine& e) {
      while (e.wait_unless_stopping(1h)) {
      }
    });
    return;
  }
  bool fault = *mode == "fault";
  spawn_one_shot(engine, [fault](Engine&) {
    install_thread_signal_stack();
    std::this_thread::sleep_for(3s);
    if (fault) {
      ::raise(SIGSEGV);
    } else {
      // An internal error ends the thread it happens in; the engine runs on.
      panic_report({"crash test", std::source_location::current()});
    }
  });
}

}  // namespace veldrune
