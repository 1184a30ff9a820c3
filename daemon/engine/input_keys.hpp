// Who may drive this computer, whom this computer's keyboard and mouse may go to, and whose
// word moves its focus or its monitor's input: only computers this computer's user accepted,
// with the identity key they were accepted with. peer_accepted is the one answer; the input
// stream (both key sources), the signed port and focus messages, the focus rules and the
// crossings all ask it.
//
// Outside desk mode a computer is accepted when it is placed in the screen layout (which
// includes this computer) with that key, or when the trusted-computer store accepts it with
// that key as sharing this computer's monitor (peer_acceptance: set by hand or proven by a
// monitor check). While desks are in force, the accepted computers are the desk's verified
// members (desks: verified_desk_members), whose packets carry the plain tag. Announcing this
// computer's monitor group key is not enough: that key is public.
//
// Answers for the input stream are cached per address and rebuilt after any change of the
// discovery tables, the trusted computers, the layout or desk mode, and in desk mode once a
// second as well (membership also follows heartbeat fields and the directory); pair keys are
// cached by key text.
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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery.hpp"
#include "core/identity.hpp"
#include "core/trust.hpp"
#include "daemon/engine/desks.hpp"

namespace veldrune {

class LayoutState;

// What desk mode says, installed once at engine start (none: desks are never in force).
struct DeskSource {
  std::function<bool()> in_force;
  std::function<std::vector<VerifiedDeskMember>()> members;
};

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

  void set_desk_source(DeskSource source);
  bool desks_in_force() const;

  // Something the answers depend on changed; the next question rebuilds them.
  void changed() { ++generation_; }
  // A discovery record was stored or removed: the answers are rebuilt only when the computer
  // is new, gone, or heard with another key or from another address (most heartbeats change
  // neither, and a floor of computers sends a hundred a second).
  void peer_seen(const PeerInfo& record);
  void peer_gone(const PeerInfo& record);

  // The computer with this node id and key is accepted.
  bool peer_accepted(std::string_view node_id, std::string_view key) const;
  // By node id alone: with the key discovery holds for it when discovered, else (outside desk
  // mode) by the layout placement or trusted entry that names it with a key.
  bool node_accepted(std::string_view node_id) const;

  // The pair keys of the accepted computers heard from this address: peer_input_keys, and
  // desk_input_keys while desks are in force.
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
  // The desk's members as last asked, asked again when older than a second.
  std::vector<VerifiedDeskMember> desk_members() const;

  const Context context_;
  std::atomic<std::uint64_t> generation_{1};

  mutable std::shared_mutex desk_mutex_;
  DeskSource desk_;  // guarded by desk_mutex_
  mutable std::mutex members_mutex_;
  mutable std::optional<std::chrono::steady_clock::time_point> members_at_;  // guarded by it
  mutable std::vector<VerifiedDeskMember> members_;                          // guarded by it

  std::mutex answers_mutex_;
  Answers answers_;                       // guarded by answers_mutex_
  std::uint64_t answers_generation_ = 0;  // guarded by answers_mutex_
  std::uint64_t answers_layout_ = 0;      // guarded by answers_mutex_
  bool answers_desks_ = false;            // guarded by answers_mutex_
  std::chrono::steady_clock::time_point answers_at_{};  // guarded by answers_mutex_

  std::mutex heard_mutex_;
  // node id -> (key, address) of every record in the tables, as last heard.
  std::map<std::string, std::pair<std::string, std::optional<IpAddress>>> heard_;  // guarded

  std::mutex keys_mutex_;
  std::map<std::string, InputPairKey> pair_keys_;  // guarded by keys_mutex_

  std::mutex refusal_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_log_;  // guarded by it
};

}  // namespace veldrune
