#include "app/model/clock.hpp"

#include <QTimer>

namespace veldrune::app {

std::chrono::steady_clock::time_point QtClock::now() const {
  return std::chrono::steady_clock::now();
}

void QtClock::after(Duration delay, QObject* guard, std::function<void()> work) {
  // The guard is the timer's context: its destruction cancels the call.
  QTimer::singleShot(delay, guard, std::move(work));
}

}  // namespace veldrune::app
