// The access rights a peer session grants: one bit per group of requests. A grant is the
// bitwise or of these values.
#pragma once

#include <cstdint>

namespace veldrune {

// Scoped so that `Layout` does not collide with the screen layout type.
enum class PeerAccess : std::uint32_t {
  MonitorCheck = 1,  // ddc_begin, ddc_set, ddc_end
  Tools = 2,         // folders, index, get, ssh
  Desk = 4,          // site_policy, desk_admit, desk_leave
  Layout = 8,        // cross_in, cross_out, cross_ping, cross_end, settings_push, find_pointer
  LayoutOffer = 16,  // layout_push
  Clipboard = 32,    // clip_list, clip_get
};

// A set of PeerAccess bits.
using PeerAccessBits = std::uint32_t;

constexpr PeerAccessBits access_bit(PeerAccess access) {
  return static_cast<PeerAccessBits>(access);
}
constexpr PeerAccessBits operator|(PeerAccess a, PeerAccess b) {
  return access_bit(a) | access_bit(b);
}
constexpr PeerAccessBits operator|(PeerAccessBits bits, PeerAccess a) {
  return bits | access_bit(a);
}
constexpr bool has_access(PeerAccessBits bits, PeerAccess access) {
  return (bits & access_bit(access)) != 0;
}

// The bits only a computer the user accepted gets (see peer_acceptance in trust.hpp). A
// session without any of them may send only small frames: the monitor check, desk requests
// and layout offers are open to candidates and need no more.
inline constexpr PeerAccessBits kAcceptedAccess =
    access_bit(PeerAccess::Tools) | access_bit(PeerAccess::Layout) |
    access_bit(PeerAccess::Clipboard);

}  // namespace veldrune
