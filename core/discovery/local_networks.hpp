// This computer's IPv4 networks, read again only when the kernel says an address or an
// interface changed: listing the interfaces is a whole netlink dump, and the heartbeat needs
// the list every second on a computer whose networks almost never change.
#pragma once

#include <mutex>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

class LocalNetworks {
 public:
  // Subscribes to the kernel's address and link changes before the first read, so that no
  // change can fall between the read and the subscription.
  LocalNetworks();

  // What local_ipv4_nets() and local_ipv4_addresses() answer now. Costs one non-blocking
  // receive while nothing changed; re-reads the interfaces (and counts a new generation) when a
  // change was announced, when announcements were lost (the socket's buffer overflowed) or
  // when no subscription could be made.
  LocalAddresses look();
  std::vector<Ipv4Net> current() { return look().nets; }

 private:
  bool changed_since_last_look();

  std::mutex lock_;
  UniqueFd changes_;
  bool stale_ = true;
  LocalAddresses seen_;
};

// One process-wide LocalNetworks: the heartbeat's networks and the addresses its own copies
// come back from.
LocalAddresses cached_local_addresses();

}  // namespace veldrune
