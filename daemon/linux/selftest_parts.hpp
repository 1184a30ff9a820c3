// The larger subcommands of the self-test, each in a file of its own. Private to
// selftest*.cpp.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace veldrune::selftest {

struct Io {
  std::ostream& out;
  std::ostream& err;
};

int run_clipboard(Io io);
int run_clipboard_rich(Io io);
int run_clipboard_files(Io io);
// The scripted check of capture and injection ("selftest").
int run_scripted(Io io);

void pause_for(std::chrono::milliseconds span);

}  // namespace veldrune::selftest
