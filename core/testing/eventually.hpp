// Waiting in tests on a condition with a deadline, never on a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace veldrune::testing {

// Looks at `condition` every 5 ms until it holds (true) or `limit` has passed (false).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace veldrune::testing
