// SIGTERM and SIGINT end the application the orderly way, through QCoreApplication::quit,
// so that the engine it started is asked to stop as well.
#pragma once

namespace veldrune::app {

// Call once, after the application object exists.
void quit_on_termination_signals();

}  // namespace veldrune::app
