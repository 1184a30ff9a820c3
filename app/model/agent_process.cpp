#include "app/model/agent_process.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace veldrune::app {

using Phase = EngineStatus::Phase;
using namespace std::chrono_literals;

AgentProcess::AgentProcess(std::filesystem::path program, Clock& clock,
                           std::function<bool()> engine_lock_held,
                           std::function<bool()> engine_quit, QObject* parent)
    : QObject(parent),
      program_(std::move(program)),
      clock_(clock),
      lock_held_(std::move(engine_lock_held)),
      quit_marked_(std::move(engine_quit)) {}

AgentProcess::~AgentProcess() {
  // The child process object is destroyed with this one; its end is no longer ours to handle.
  if (process_) process_->disconnect(this);
}

std::chrono::milliseconds AgentProcess::restart_delay(int failures) {
  if (failures <= 1) return kFirstDelay;
  int doublings = std::min(failures - 1, 16);
  return std::min<std::chrono::milliseconds>(kFirstDelay * (1LL << doublings), kLongestDelay);
}

void AgentProcess::start() {
  if (stopping_) return;
  if (process_ && process_->state() != QProcess::NotRunning) return;
  ++generation_;  // a start by hand replaces a scheduled one
  launch();
}

void AgentProcess::stop() {
  stopping_ = true;
  ++generation_;
  if (process_ && process_->state() != QProcess::NotRunning) process_->terminate();
  set_phase(Phase::stopped);
}

void AgentProcess::launch() {
  if (stopping_) return;
  std::error_code ec;
  if (!std::filesystem::exists(program_, ec)) {
    set_phase(Phase::unavailable,
              fmt::format("The engine program is missing: {}.", program_.string()));
    return;
  }
  if (::access(program_.c_str(), X_OK) != 0) {
    set_phase(Phase::unavailable,
              fmt::format("The engine program can't be run: {}.", program_.string()));
    return;
  }
  if (process_) {
    process_->disconnect(this);
    process_->deleteLater();
  }
  auto* child = new QProcess(this);
  process_ = child;
  child->setProgram(QString::fromStdString(program_.string()));
  child->setArguments({"run"});
  child->setStandardInputFile(QProcess::nullDevice());
  child->setStandardOutputFile(QProcess::nullDevice());
  child->setStandardErrorFile(QProcess::nullDevice());
  connect(child, &QProcess::finished, this, [this](int code, QProcess::ExitStatus how) {
    ended(how == QProcess::NormalExit ? std::optional<int>(code) : std::nullopt);
  });
  connect(child, &QProcess::errorOccurred, this, [this, child](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    // Not retried: the same launch would fail the same way.
    set_phase(Phase::unavailable, fmt::format("The engine couldn't be started: {}.",
                                              child->errorString().toStdString()));
  });
  since_ = clock_.now();
  set_phase(Phase::running);
  child->start();
}

void AgentProcess::ended(std::optional<int> exit_status) {
  ++generation_;
  count_run_time();
  if (stopping_) return set_phase(Phase::stopped);
  auto until = clock_.now() + kHandOverWait;
  // With status 3 another engine held the lock; when it is gone already, that is a failure.
  if (exit_status == 3) return lock_held_() ? adopt() : failed();
  if (exit_status == 0) return look_for_successor(/*quit_if_none=*/true, until);
  if (exit_status == 70) return look_for_successor(/*quit_if_none=*/false, until);
  failed();
}

void AgentProcess::look_for_successor(bool quit_if_none,
                                      std::chrono::steady_clock::time_point until) {
  if (lock_held_()) return adopt();
  if (clock_.now() >= until) {
    if (!quit_if_none) return failed();
    status_.failures = 0;
    return set_phase(Phase::quit, "The engine was quit; it starts again with Veldrune.");
  }
  if (status_.phase != Phase::handing_over) set_phase(Phase::handing_over);
  later(kLockCheck, [this, quit_if_none, until] { look_for_successor(quit_if_none, until); });
}

void AgentProcess::adopt() {
  since_ = clock_.now();
  set_phase(Phase::adopted);
  later(kAdoptedCheck, [this] { watch_adopted(); });
}

void AgentProcess::watch_adopted() {
  if (lock_held_()) return later(kAdoptedCheck, [this] { watch_adopted(); });
  // The adopted engine went away; its status cannot be seen from here, but a quit on command
  // leaves its mark.
  count_run_time();
  bool quit = quit_marked_ && quit_marked_();
  look_for_successor(/*quit_if_none=*/quit, clock_.now() + kHandOverWait);
}

void AgentProcess::failed() {
  ++status_.failures;
  status_.retry_in = restart_delay(status_.failures);
  status_.retry_at = clock_.now() + status_.retry_in;
  long seconds =
      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(status_.retry_in).count());
  std::string text =
      status_.failures == 1
          ? fmt::format("The engine stopped unexpectedly; starting it again in {} s.", seconds)
          : fmt::format(
                "The engine stopped unexpectedly {} times in a row; starting it again in {} s.",
                status_.failures, seconds);
  set_phase(Phase::waiting, std::move(text));
  later(status_.retry_in, [this] { launch(); });
}

void AgentProcess::count_run_time() {
  if (clock_.now() - since_ >= kSteadyRun) status_.failures = 0;
}

void AgentProcess::set_phase(Phase phase, std::string text) {
  status_.phase = phase;
  status_.text = std::move(text);
  if (phase != Phase::waiting) {
    status_.retry_in = 0ms;
    status_.retry_at = {};
  }
  emit statusChanged();
}

void AgentProcess::later(std::chrono::milliseconds delay, std::function<void()> work) {
  unsigned generation = ++generation_;
  clock_.after(delay, this, [this, generation, work = std::move(work)] {
    if (generation == generation_) work();
  });
}

bool file_lock_held(const std::filesystem::path& path) { return file_lock_holder(path) != 0; }

long file_lock_holder(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:56789 0 EOF"; waiters carry "->" and hold nothing.
    std::istringstream fields(line);
    std::string id, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> id >> kind) || kind == "->") continue;
    if (!(fields >> mode >> access >> pid >> where)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
      continue;
    }
    if (inode == info.st_ino && major_number == major(info.st_dev) &&
        minor_number == minor(info.st_dev)) {
      return pid;
    }
  }
  return 0;
}

}  // namespace veldrune::app
