// The first start on a computer: whether it offers the install page to the others, and asking
// the settings application to walk the person through setup.
#pragma once

#include <chrono>
#include <memory>

namespace veldrune {

class Engine;

// How long a first start listens for other computers before it decides it is alone.
inline constexpr std::chrono::seconds kFirstRunListen{8};

// Decides once per computer: alone on the network after `listen`, it turns the install page on.
// Later starts only apply the install page. A stop during the wait leaves the decision for the
// next start.
void first_run_rollout(Engine& engine, std::chrono::milliseconds listen = kFirstRunListen);

// Runs first_run_rollout once on a thread of its own.
void start_first_run_rollout(const std::shared_ptr<Engine>& engine);

}  // namespace veldrune
