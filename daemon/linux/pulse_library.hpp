// The sound server's client library, opened at the engine's first use of sound (see
// pulse_library.cpp).
#pragma once

#include <optional>
#include <string>

namespace veldrune {

// Why the library could not be opened (the loader's text), or none once it is open. The first
// call opens it.
std::optional<std::string> pulse_library_problem();

}  // namespace veldrune
