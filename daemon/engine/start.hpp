// Wires a freshly built engine: request handlers, listeners, input capture and workers.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace veldrune {

class Engine;

// Fails only when the engine cannot run at all; the caller logs the text as fatal.
std::expected<void, std::string> start_engine(const std::shared_ptr<Engine>& engine);

// Every heartbeat of a discovered computer, same monitor or not, reaches the sharing services
// (folder sync and SSH work between any two computers); a renewal reaches them as one.
void install_services_listeners(const std::shared_ptr<Engine>& engine);

// Discovery's hooks over the engine's trust store, screen layout and configuration, and the
// judgement generation that tells discovery when their answers may have changed.
void install_discovery_hooks(const std::shared_ptr<Engine>& engine);

}  // namespace veldrune
