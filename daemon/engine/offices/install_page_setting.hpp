// Turns the install page on and off as the setting ShareInstallers says, and keeps the page's
// address for the state document (empty while the page is off).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/guarded.hpp"

namespace veldrune {

class Engine;

struct InstallPageState {
  // Held across a whole start or stop, so the kept address is always the running page's.
  std::mutex apply_lock;
  // Read by the state document without waiting for a start (naming the page may take a while).
  Guarded<std::optional<std::string>> address;
};

// Starts or stops the page to match the setting and the machine name; does nothing when the
// page is off and should stay off.
void apply_install_page(Engine& engine);

// The running page's address, none while it is off.
std::optional<std::string> install_page_address(const Engine& engine);

}  // namespace veldrune
