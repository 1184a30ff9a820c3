// Who may drive this computer, and whom this computer's keyboard and mouse may go to: only
// computers this computer's user accepted, with the identity key they were accepted with.
// A computer is accepted when it is placed in the screen layout (which includes this
// computer) with that key, or when the trusted-computer store accepts it with that key as
// sharing this computer's monitor (peer_acceptance: set by hand or proven by a monitor
// check). Announcing this computer's monitor group key is not enough: that key is public.
//
// Answers for the input stream are cached per address and rebuilt after any change of the
// discovery tables, the trusted computers or the layout; pair keys are cached by key text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery.hpp"
#include "core/identity.hpp"
#include "core/trust.hpp"

namespace veldrune {

class LayoutState;

class InputPeers {
 public:
  struct Context {
    std::shared_ptr<const Identity> identity;
    PeerTables tables;
    std::shared_ptr<TrustStore> trust;
    std::shared_ptr<LayoutState> layout;
    std::function<std::string()> own_node_id;
  };

  explicit InputPeers(Context context);
  InputPeers(const InputPeers&) = delete;
  InputPeers& operator=(const InputPeers&) = delete;

  // Something the answers depend on changed; the next question rebuilds them.
  void changed() { ++generation_; }
  // A discovery record was stored or removed: the answers are rebuilt only when the computer
  // is new, gone, or heard with another key or from another address (most heartbeats change
  // neither, and a floor of computers sends a hundred a second).
  void peer_seen(const PeerInfo& record);
  void peer_gone(const PeerInfo& record);

  // The computer with this node id and key is accepted.
  bool peer_accepted(std::string_view node_id, std::string_view key) const;
  // By node id alone: with the key discovery holds for it when discovered, else by the
  // layout placement or trusted entry that names it with a key.
  bool node_accepted(std::string_view node_id) const;

  // The pair keys of the accepted computers heard from this address (peer_input_keys).
  std::vector<InputPairKey> keys_at(const IpAddress& ip);
  // An accepted computer of the group table (table A) was heard from this address.
  bool group_has(const IpAddress& ip);

  // The pair key with the computer of this key text (next_input_key); none when it does not
  // parse.
  std::optional<InputPairKey> pair_key(const std::string& key_text);

  // True at most once a minute: refusals of focus messages are logged that rarely.
  bool may_log_refusal();

 private:
  struct Answers {
    std::map<IpAddress, std::vector<InputPairKey>> keys;
    std::set<IpAddress> group;
  };
  void refresh_locked();

  const Context context_;
  std::atomic<std::uint64_t> generation_{1};

  std::mutex answers_mutex_;
  Answers answers_;                       // guarded by answers_mutex_
  std::uint64_t answers_generation_ = 0;  // guarded by answers_mutex_
  std::uint64_t answers_layout_ = 0;      // guarded by answers_mutex_

  std::mutex heard_mutex_;
  // node id -> (key, address) of every record in the tables, as last heard.
  std::map<std::string, std::pair<std::string, std::optional<IpAddress>>> heard_;  // guarded

  std::mutex keys_mutex_;
  std::map<std::string, InputPairKey> pair_keys_;  // guarded by keys_mutex_

  std::mutex refusal_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_log_;  // guarded by it
};

}  // namespace veldrune
