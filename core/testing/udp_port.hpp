// Free UDP ports for tests that need a port number before anything binds it.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "core/discovery/discovery.hpp"
#include "core/unique_fd.hpp"

namespace veldrune::testing {

// A UDP port nothing on this machine is bound to right now; 0 when no socket could be made.
// Another process may take it before the test binds it: where that would fail the test, hold
// the port with HeldUdpPort instead.
inline std::uint16_t free_udp_port() {
  auto probe = bind_udp_shared(0);
  return probe ? bound_port(probe->get()) : 0;
}

// A UDP port held by a socket that shares it (SO_REUSEPORT), so that nothing else on the
// machine can take it between choosing it and the code under test binding it. A held port also
// gets its share of the datagrams sent to it: let it go once the other socket is bound. Throws
// when no socket could be made.
struct HeldUdpPort {
  HeldUdpPort() {
    auto socket = bind_udp_shared(0);
    if (!socket) throw std::runtime_error(socket.error());
    port = bound_port(socket->get());
    fd = std::move(*socket);
  }
  void let_go() { fd.reset(); }

  UniqueFd fd;
  std::uint16_t port = 0;
};

}  // namespace veldrune::testing
