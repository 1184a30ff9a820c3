// What the person is told about the engine: nothing while it takes commands, else one sentence
// (starting, restarting in so many seconds after it failed, quit from the command line with a
// way to start it again, its program missing). The settings window's top line and the tray
// menu show it, and while it shows, the controls that send commands are disabled.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/model/agent_process.hpp"

namespace veldrune::app {

struct EngineNotice {
  std::string text;
  bool offer_start = false;  // the engine was quit: "Start" starts it again
  bool operator==(const EngineNotice&) const = default;
};

// None when an engine takes commands: one this application adopted, or the one it runs once
// that one holds the engine's lock. `now` counts down a restart's delay.
std::optional<EngineNotice> engine_notice(const EngineStatus& status, bool lock_held,
                                          std::chrono::steady_clock::time_point now);

}  // namespace veldrune::app
