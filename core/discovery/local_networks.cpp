#include "core/discovery/local_networks.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace veldrune {

namespace {

UniqueFd subscribe_to_changes() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Links too: an interface going down or losing its carrier leaves its address in place but
  // takes its network out of the list.
  address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd.reset();
  }
  return fd;
}

}  // namespace

LocalNetworks::LocalNetworks() : changes_(subscribe_to_changes()) {}

bool LocalNetworks::changed_since_last_look() {
  if (!changes_) return true;
  bool changed = false;
  std::array<char, 8192> buffer;
  // Empties the queue: one announcement or a hundred, the interfaces are read once.
  for (;;) {
    ssize_t n = ::recv(changes_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) {
      changed = true;
      continue;
    }
    if (errno == EINTR) continue;
    // ENOBUFS: announcements were dropped, so what changed is unknown.
    if (errno != EAGAIN && errno != EWOULDBLOCK) changed = true;
    return changed;
  }
}

LocalAddresses LocalNetworks::look() {
  std::lock_guard guard(lock_);
  if (changed_since_last_look() || stale_) {
    seen_.nets = local_ipv4_nets();
    seen_.addresses = local_ipv4_addresses();
    ++seen_.generation;
    stale_ = false;
  }
  return seen_;
}

LocalAddresses cached_local_addresses() {
  static LocalNetworks networks;
  return networks.look();
}

}  // namespace veldrune
