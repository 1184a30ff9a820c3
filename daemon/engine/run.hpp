// The engine run: assembles the engine, turns the main loop until a stop code arrives,
// stops in order, and with the restart code starts a fresh engine.
#pragma once

#include <string>
#include <vector>

#include "daemon/paths.hpp"

namespace veldrune {

// Returns the exit status: 0 after an orderly stop, 1 for a bad option or a fatal start
// failure, 3 when another engine of this user and instance runs.
int run_engine(const Paths& paths, const std::vector<std::string>& args);

// The options given to the first run of this process ("run" not included).
std::vector<std::string> saved_options();

// The signal handler for SIGINT and SIGTERM: one atomic store.
void on_stop_signal(int signal_number);

}  // namespace veldrune
