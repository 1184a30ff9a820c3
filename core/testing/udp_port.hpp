// A free UDP port for tests that need a port number before anything binds it.
#pragma once

#include <cstdint>

#include "core/discovery.hpp"

namespace veldrune::testing {

// A UDP port nothing on this machine is bound to right now; 0 when no socket could be made.
inline std::uint16_t free_udp_port() {
  auto probe = bind_udp_shared(0);
  return probe ? bound_port(probe->get()) : 0;
}

}  // namespace veldrune::testing
