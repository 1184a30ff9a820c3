#include "daemon/engine/offices/rollout.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/neighbours.hpp"

namespace veldrune {

void first_run_rollout(Engine& engine, std::chrono::milliseconds listen) {
  bool decided = false;
  {
    std::shared_lock lock(engine.config->lock);
    decided = engine.config->value.FirstRunDone;
  }
  if (decided) {
    apply_install_page(engine);
    return;
  }
  // Other computers announce themselves within a few heartbeats; a stop meanwhile decides nothing.
  if (!engine.wait_unless_stopping(listen)) return;
  const bool alone = all_peers(engine.peer_tables).empty();
  bool setup_done = false;
  {
    std::unique_lock lock(engine.config->lock);
    engine.config->value.FirstRunDone = true;
    if (alone) engine.config->value.ShareInstallers = true;
    setup_done = engine.config->value.SetupDone;
    (void)save_config(engine.config->value, engine.config->path);
  }
  engine.log(fmt::format("[Rollout] First run ({}).",
                         alone ? "first computer on this network" : "other computers found"));
  apply_install_page(engine);
  if (!setup_done) {
    engine.setup_shown = true;
    schedule_state_write(engine);
  }
}

void start_first_run_rollout(const std::shared_ptr<Engine>& engine) {
  spawn_one_shot(engine, [](Engine& e) { first_run_rollout(e); });
}

}  // namespace veldrune
