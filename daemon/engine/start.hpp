// Wires a freshly built engine: request handlers, listeners, input capture and workers.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace veldrune {

class Engine;

// Fails only when the engine cannot run at all; the caller logs the text as fatal.
std::expected<void, std::string> start_engine(const std::shared_ptr<Engine>& engine);

}  // namespace veldrune
