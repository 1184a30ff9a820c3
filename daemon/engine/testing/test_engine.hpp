// The parts of an engine on the test platform with nothing running: its files in a test's
// folder, a configuration of its own, a fresh identity, both discovery tables and a trust store
// with `trusted` only. Each test changes what it needs before it makes the engine.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/trust.hpp"
#include "daemon/engine/engine.hpp"

namespace veldrune::testing {

inline EngineParts test_engine_parts(const std::filesystem::path& dir,
                                     const Clock& clock = utc_now_ticks,
                                     std::vector<TrustedPeer> trusted = {}) {
  EngineParts parts;
  parts.paths.config_dir = dir / "config";
  parts.paths.data_dir = dir / "data";
  parts.config = std::make_shared<SharedConfig>();
  parts.config->value.NodeId = "me";
  parts.config->path = dir / "config" / "config.json";
  parts.identity = generate_identity();
  parts.peer_tables = {PeerTable::create(clock, false), PeerTable::create(clock, false)};
  parts.trust = std::make_shared<TrustStore>(dir / "trusted-computers.json", std::move(trusted));
  parts.test_platform = true;
  return parts;
}

// Discovery over the parts' tables that sends nothing; with `follow_config` it reads the
// engine's configuration as the running engine's does.
inline void add_quiet_discovery(EngineParts& parts, bool follow_config = false) {
  DiscoveryContext discovery;
  discovery.tables = parts.peer_tables;
  discovery.broadcast = false;
  if (follow_config) {
    discovery.config = [config = parts.config] {
      std::shared_lock lock(config->lock);
      return config->value;
    };
  }
  parts.discovery = Discovery::create(discovery);
}

}  // namespace veldrune::testing
