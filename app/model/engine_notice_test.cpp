// What the person is told about the engine, phase by phase.
#include "app/model/engine_notice.hpp"

#include <gtest/gtest.h>

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;
using Phase = EngineStatus::Phase;

TEST(EngineNotice, SaysWhatIsWrongUntilAnEngineTakesCommands) {
  const auto now = std::chrono::steady_clock::time_point() + 1h;
  struct Case {
    Phase phase;
    bool lock_held;
    int failures;
    std::chrono::milliseconds left;  // of a restart's delay
    std::string status_text;
    std::optional<EngineNotice> notice;
  };
  const Case cases[] = {
      {Phase::running, true, 0, 0ms, "", std::nullopt},
      {Phase::adopted, true, 0, 0ms, "", std::nullopt},
      // Launched, but the engine has not taken its lock yet: nothing would read a command.
      {Phase::running, false, 0, 0ms, "", EngineNotice{"Starting the engine\u2026"}},
      {Phase::idle, false, 0, 0ms, "", EngineNotice{"Starting the engine\u2026"}},
      {Phase::handing_over, false, 0, 0ms, "", EngineNotice{"The engine is restarting\u2026"}},
      // The lock of an engine that is going away does not count.
      {Phase::waiting, true, 1, 2000ms, "",
       EngineNotice{"The engine stopped unexpectedly. It starts again in 2 s."}},
      {Phase::waiting, false, 3, 7300ms, "",
       EngineNotice{"The engine stopped unexpectedly 3 times in a row. It starts again in 8 s."}},
      {Phase::waiting, false, 2, -500ms, "",
       EngineNotice{"The engine stopped unexpectedly 2 times in a row. It starts again in 1 s."}},
      {Phase::quit, false, 0, 0ms, "",
       EngineNotice{"The engine was stopped from the command line.", true}},
      {Phase::unavailable, false, 0, 0ms, "The engine program is missing: /opt/x/veldrune-agent.",
       EngineNotice{"The engine program is missing: /opt/x/veldrune-agent."}},
      {Phase::stopped, false, 0, 0ms, "", EngineNotice{"Veldrune is quitting."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    EngineStatus status;
    status.phase = c.phase;
    status.failures = c.failures;
    status.retry_at = now + c.left;
    status.text = c.status_text;
    EXPECT_EQ(engine_notice(status, c.lock_held, now), c.notice);
  }
}

}  // namespace
}  // namespace veldrune::app
