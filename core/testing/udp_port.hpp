// Free UDP ports for tests that need a port number before anything binds it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/discovery/discovery.hpp"
#include "core/unique_fd.hpp"

namespace veldrune::testing {

// A UDP port nothing on this machine is bound to right now; 0 when no socket could be made.
// The probe shares nothing: a sharing socket (SO_REUSEPORT) that asks for any port may be
// given one that sharing sockets of the same user already hold (tests running side by side
// hold theirs so), and the two would then split each other's datagrams. Another process may
// take the port before the test binds it: where that would fail the test, hold the port with
// HeldUdpPort instead.
inline std::uint16_t free_udp_port() {
  auto probe = bind_udp_own_port();
  return probe ? bound_port(probe->get()) : 0;
}

// A UDP port held by a socket that shares it (SO_REUSEPORT), so that nothing else on the
// machine can take it between choosing it and the code under test binding it. A held port also
// gets its share of the datagrams sent to it: let it go once the other socket is bound. Throws
// when no socket could be made.
struct HeldUdpPort {
  HeldUdpPort() {
    // Chosen while nothing is bound to it, then held: a socket that shares nothing and came in
    // between makes the hold fail, and another port is chosen. A sharing socket given the port
    // in that moment would still share it; the moment is one system call long.
    std::string why = "no free UDP port";
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::uint16_t chosen = free_udp_port();
      if (chosen == 0) continue;
      auto socket = bind_udp_shared(chosen);
      if (!socket) {
        why = socket.error();
        continue;
      }
      port = chosen;
      fd = std::move(*socket);
      return;
    }
    throw std::runtime_error(why);
  }
  void let_go() { fd.reset(); }

  UniqueFd fd;
  std::uint16_t port = 0;
};

}  // namespace veldrune::testing
