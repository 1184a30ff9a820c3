// A computer the clipboard is shared with, as the engine hands it to the clipboard service.
#pragma once

#include <string>

#include "core/net.hpp"

namespace veldrune {

// Where its clipboard service listens, and the identity it must prove there before a copy goes
// to it or one from it is taken.
struct ClipboardPeer {
  std::string node_id;
  std::string key;  // its identity key text
  SocketAddress address;
  bool operator==(const ClipboardPeer&) const = default;
};

}  // namespace veldrune
