// Time for the model: the poll, the clearing of transient messages and the engine's restart
// delays all go through one Clock, so tests can move time by hand.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>

namespace veldrune::app {

class Clock {
 public:
  using Duration = std::chrono::milliseconds;

  virtual ~Clock() = default;
  // Monotonic time.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Runs `work` on the main thread after `delay`, unless `guard` is gone by then.
  virtual void after(Duration delay, QObject* guard, std::function<void()> work) = 0;
};

// The real clock: Qt timers on the main thread's event loop.
class QtClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  void after(Duration delay, QObject* guard, std::function<void()> work) override;
};

}  // namespace veldrune::app
