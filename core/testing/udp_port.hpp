// A free UDP port for tests that need a port number before anything binds it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "core/discovery.hpp"

namespace veldrune::testing {

// A UDP port nothing on this machine is bound to right now; 0 when no socket could be made.
inline std::uint16_t free_udp_port() {
  auto probe = bind_udp_shared(0);
  if (!probe) return 0;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(probe->get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.sin_port);
}

}  // namespace veldrune::testing
