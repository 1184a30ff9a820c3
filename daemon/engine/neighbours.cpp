#include "daemon/engine/neighbours.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/engine_lists.hpp"
#include "core/files.hpp"
#include "core/input/focus.hpp"
#include "core/peers/trust.hpp"
#include "core/text.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/os_helpers.hpp"

namespace veldrune {

void announce_now(Engine& engine) {
  engine.discovery->announce_now();
  if (engine.directed) engine.directed->wake();
}

}  // namespace veldrune

namespace veldrune {

void notify_user(Engine& engine, const std::string& text) {
  engine.log("[Notice] " + text);
  show_notification("Veldrune", text);
}

}  // namespace veldrune
