// A computer of a rig without an engine: an identity made by the test that announces itself by
// heartbeat from a rig host's network and speaks to engines over verified peer sessions, so a
// test can send what a well-behaved engine never would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_services.hpp"
#include "core/peers/wire.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {

class FakeComputer {
 public:
  // Changes each heartbeat before it is sent (to claim what a well-behaved engine never would).
  using HeartbeatShape = std::function<void(PeerInfo&)>;

  // Announces `node_id` with a fresh identity key from the host's network every 500 ms until
  // destroyed.
  FakeComputer(const RigHost& host, std::string node_id, HeartbeatShape shape = {});
  ~FakeComputer();
  FakeComputer(const FakeComputer&) = delete;
  FakeComputer& operator=(const FakeComputer&) = delete;

  const std::string& node_id() const { return node_id_; }
  const std::string& key() const { return public_key_text(*identity_); }
  // A discovery message signed with this computer's key, its "from" naming `from` (this
  // computer when empty), ready to send.
  std::string signed_message(const J& message, const std::string& from = "") const;

  // One request on a new session to the engine of `engine` (its node id checked), asking for
  // `access`. The reply as it came, "err" included; an error text when no session was made.
  std::expected<WireMessage, std::string> request(const RigHost& engine,
                                                  const std::string& engine_node_id,
                                                  const WireMessage& message,
                                                  const std::string& access = "Desk") const;
  // Requests on one session, each sent once the last is answered: the replies as they came
  // ("err" included), or an error text when no session was made or a request went unanswered.
  std::expected<std::vector<WireMessage>, std::string> requests(
      const RigHost& engine, const std::string& engine_node_id,
      const std::vector<WireMessage>& messages, const std::string& access) const;
  // The access the engine grants a session that asks for nothing in particular; an error text
  // when no session was made (a refusal included).
  std::expected<AccessBits, std::string> granted(const RigHost& engine,
                                                 const std::string& engine_node_id) const;
  // Answers peer sessions on its host's services port (54324), granting every computer that
  // proves its key Tools; `handlers` answer the requests. Until destroyed.
  std::expected<void, std::string> serve(std::vector<HandlerRegistration> handlers);

  // A session to the engine's host, made from this computer's namespace (the socket stays in
  // it once made), for a test that writes what a request() never would.
  std::expected<std::unique_ptr<PeerSession>, std::string> open_session(
      const RigHost& engine, const std::string& engine_node_id,
      const std::optional<std::string>& access) const;

 private:
  void announce();

  const std::string netns_;
  const std::string node_id_;
  const std::shared_ptr<const Identity> identity_;
  const HeartbeatShape shape_;
  std::shared_ptr<PeerServices> services_;
  std::optional<PeerListener> listener_;
  std::mutex lock_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by lock_
  std::thread announcer_;
};

}  // namespace veldrune::testing
