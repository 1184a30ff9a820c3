// The engine child process: started with `run` at launch, watched, started again after it
// fails, and asked to stop when the application quits.
//
// One rule decides what follows an engine's end:
// - the application is quitting: nothing;
// - status 3 (another engine holds this user's lock): that engine is adopted and watched;
//   no second engine is started while one holds the lock;
// - status 0 (a quit, or a restart that handed over to a new engine) and status 70 (the
//   watchdog replaced a hung engine): a successor that takes the lock within a few seconds
//   is adopted; with none, a 0 was a quit and is honoured (never undone), a 70 is a failure;
// - an adopted engine that went away: its status cannot be seen, but an engine that quit on
//   command leaves a mark beside its lock; with the mark and no successor it was a quit;
// - any other end (another status, a signal, or an adopted engine that went away without a
//   successor or a mark): a failure, followed by a new start after
//   2 s, 4 s, 8 s ... up to one minute for repeated failures. An engine that ran a minute
//   clears the count.
// A launch that fails outright is not retried; a missing or not executable program is not
// started at all. `status()` says in a sentence what is going on.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/model/clock.hpp"

namespace veldrune::app {

struct EngineStatus {
  enum class Phase {
    idle,          // not started yet
    running,       // the engine this application started runs
    adopted,       // another engine holds the lock and is watched
    handing_over,  // waiting a few seconds for a successor to take the lock
    waiting,       // started again after a delay
    quit,          // quit on request; not started again
    stopped,       // the application is quitting
    unavailable,   // the program is missing, cannot be run, or did not launch
  };
  Phase phase = Phase::idle;
  int failures = 0;                       // failed ends in a row
  std::chrono::milliseconds retry_in{0};  // while waiting
  std::chrono::steady_clock::time_point retry_at{};  // while waiting: when it starts again
  std::string text;                       // a sentence for the person, empty when all is well

  bool operator==(const EngineStatus&) const = default;
};

class AgentProcess final : public QObject {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{2'000};
  static constexpr std::chrono::milliseconds kLongestDelay{60'000};
  static constexpr std::chrono::milliseconds kSteadyRun{60'000};
  static constexpr std::chrono::milliseconds kHandOverWait{5'000};
  static constexpr std::chrono::milliseconds kLockCheck{250};
  static constexpr std::chrono::milliseconds kAdoptedCheck{1'000};

  // `engine_lock_held` tells whether some engine holds this user's single-instance lock;
  // `engine_quit` whether the last engine to hold it quit on command.
  AgentProcess(std::filesystem::path program, Clock& clock, std::function<bool()> engine_lock_held,
               std::function<bool()> engine_quit = nullptr, QObject* parent = nullptr);
  ~AgentProcess() override;

  // Starts the engine (again after a quit); does nothing while the application is quitting.
  void start();
  // The application quits: an engine it started is asked to terminate; one it adopted is not
  // its own and keeps running. Does not wait.
  void stop();

  const EngineStatus& status() const { return status_; }
  // The delay before the start that follows `failures` failed ends in a row.
  static std::chrono::milliseconds restart_delay(int failures);

 signals:
  void statusChanged();

 private:
  void launch();
  void ended(std::optional<int> exit_status);
  void look_for_successor(bool quit_if_none, std::chrono::steady_clock::time_point until);
  void adopt();
  void watch_adopted();
  void failed();
  void set_phase(EngineStatus::Phase phase, std::string text = {});
  // Work scheduled on the clock is dropped when a newer step replaced it.
  void later(std::chrono::milliseconds delay, std::function<void()> work);
  void count_run_time();

  std::filesystem::path program_;
  Clock& clock_;
  std::function<bool()> lock_held_;
  std::function<bool()> quit_marked_;
  QProcess* process_ = nullptr;
  bool stopping_ = false;
  unsigned generation_ = 0;
  std::chrono::steady_clock::time_point since_{};
  EngineStatus status_;
};

// The process that holds a lock on the file, as /proc/locks tells; 0 when none does.
long file_lock_holder(const std::filesystem::path& path);
// Whether a process holds a lock on the file.
bool file_lock_held(const std::filesystem::path& path);

}  // namespace veldrune::app
