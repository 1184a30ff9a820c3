#include "app/testing/fakes.hpp"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace veldrune::app::testing {

void ManualClock::after(Duration delay, QObject* guard, std::function<void()> work) {
  tasks_.push_back({now_ + delay, next_order_++, guard, std::move(work)});
}

void ManualClock::advance(Duration step) {
  auto target = now_ + step;
  for (;;) {
    auto next = std::min_element(tasks_.begin(), tasks_.end(), [](const Task& a, const Task& b) {
      return a.due != b.due ? a.due < b.due : a.order < b.order;
    });
    if (next == tasks_.end() || next->due > target) break;
    Task task = std::move(*next);
    tasks_.erase(next);
    now_ = std::max(now_, task.due);
    if (task.guard) task.work();
  }
  now_ = target;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELDRUNE_APP_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace veldrune::app::testing
