// A computer of a rig without an engine: an identity made by the test that announces itself by
// heartbeat from a rig host's network and speaks to engines over verified peer sessions, so a
// test can send what a well-behaved engine never would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/identity.hpp"
#include "core/wire.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {

class FakeComputer {
 public:
  // Announces `node_id` with a fresh identity key from the host's network every 500 ms until
  // destroyed.
  FakeComputer(const RigHost& host, std::string node_id);
  ~FakeComputer();
  FakeComputer(const FakeComputer&) = delete;
  FakeComputer& operator=(const FakeComputer&) = delete;

  const std::string& node_id() const { return node_id_; }
  const std::string& key() const { return public_key_text(*identity_); }

  // One request on a new session to the engine of `engine` (its node id checked), asking for
  // `access`. The reply as it came, "err" included; an error text when no session was made.
  std::expected<WireMessage, std::string> request(const RigHost& engine,
                                                  const std::string& engine_node_id,
                                                  const WireMessage& message,
                                                  const std::string& access = "Desk") const;

 private:
  void announce();

  const std::string netns_;
  const std::string node_id_;
  const std::shared_ptr<const Identity> identity_;
  std::mutex lock_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by lock_
  std::thread announcer_;
};

}  // namespace veldrune::testing
