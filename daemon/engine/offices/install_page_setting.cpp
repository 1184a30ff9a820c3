#include "daemon/engine/offices/install_page_setting.hpp"

#include <shared_mutex>

#include "daemon/engine/core_services.hpp"
#include "daemon/engine/engine.hpp"

namespace veldrune {

void apply_install_page(Engine& engine) {
  {
    // The setting is read under the apply lock: the last change applied is the one that holds.
    std::lock_guard lock(engine.install_page->apply_lock);
    bool on = false;
    std::string name;
    {
      std::shared_lock config_lock(engine.config->lock);
      on = engine.config->value.ShareInstallers;
      name = engine.config->value.MachineName;
    }
    const bool was_on = engine.install_page->address.get().has_value();
    if (!on && !was_on) return;
    auto services = engine.core_services();
    if (!services) return;
    engine.install_page->address.set(services->set_install_page(on, name));
    if (!on) engine.log("[Rollout] Install page off.");
  }
  schedule_state_write(engine);
}

std::optional<std::string> install_page_address(const Engine& engine) {
  return engine.install_page->address.get();
}

}  // namespace veldrune
