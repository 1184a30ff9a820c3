// Trusted computers: what this computer's user decided, or what the engine proved, about
// other computers, keyed by node id. Kept in "trusted-computers.json" in the data folder and
// in memory behind one mutex; listeners hear about every change.
//
// On top of the store sit the decisions other parts rely on: `peer_acceptance` (whether the
// user, or a passed monitor check, accepted a computer with the key it proves), `monitor_relation`
// (how sure we are that another computer uses this computer's monitor), `pin_peer_key` (which
// key a computer is held to) and `grant_peer_access` (the rights of a peer session).
//
// Heartbeats are the sender's own word: a computer that announces this computer's monitor
// group key, or says its monitor identity is verified, is a candidate and nothing more. It may
// take part in a monitor check; everything that shows or hands over anything of this computer
// comes only from peer_acceptance.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/peers/peer_access.hpp"
#include "core/time.hpp"

namespace veldrune {

// One trusted computer.
struct TrustedPeer {
  std::string node_id{};  // compared with eq_ignore_case
  std::string machine{};  // the computer's name when the entry was last written
  std::string key{};      // its identity key text; empty when none was recorded
  bool allow_tools = false;
  bool same_monitor = false;      // set by hand
  bool not_same_monitor = false;  // recorded that it does not share the monitor
  std::optional<Ticks> proven_utc{};
  std::string proven_monitor{};
  std::optional<Ticks> proof_failed_utc{};

  // Grants, proves and pins nothing (machine and proven_monitor do not count). An update
  // that leaves an entry empty removes it.
  bool is_empty() const;
  bool operator==(const TrustedPeer&) const = default;
};

// The entries of a parsed file, in the reader's order: the first of several node ids equal
// ignoring case wins, null values are skipped; any other fault ("trusted peer: not an
// object", "{key}: not a bool" ...) refuses the whole file.
std::expected<std::vector<TrustedPeer>, std::string> read_trusted_peers(
    const nlohmann::json& value);
// The file's object: node ids as member names, in list order.
J trusted_peers_json(const std::vector<TrustedPeer>& entries);

// "trusted-computers.json" in the data folder.
std::filesystem::path trusted_computers_path(const std::filesystem::path& data_dir);

// One per engine, shared by reference. The entry list has its own mutex, the listener list
// its own reader-writer lock; the two are never held together.
class TrustStore {
 public:
  // `set_aside_first`: the file on disk held text that could not be read; it is renamed to
  // "{path}.corrupt.{stamp}" before the first write, so no decision in it is lost for good.
  TrustStore(std::filesystem::path path, std::vector<TrustedPeer> entries,
             bool set_aside_first = false, Clock clock = default_clock());
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  friend void save_trust(TrustStore&, const std::vector<TrustedPeer>&);
  friend void notify_trust_changed(TrustStore&);
  friend void add_trust_listener(TrustStore&, std::function<void()>);
  friend void edit_trust(TrustStore&, const std::function<bool(std::vector<TrustedPeer>&)>&);
  friend std::vector<TrustedPeer> trust_entries(const TrustStore&);
  friend Ticks trust_now(const TrustStore&);
  friend std::optional<TrustedPeer> find_trusted(const TrustStore&, std::string_view);

  const std::filesystem::path path_;
  const Clock clock_;
  mutable std::mutex entries_lock_;
  std::vector<TrustedPeer> entries_;  // guarded by entries_lock_
  bool set_aside_first_;              // guarded by entries_lock_
  mutable std::shared_mutex listeners_lock_;
  std::vector<std::function<void()>> listeners_;  // guarded by listeners_lock_
};

// Reads "trusted-computers.json" of the data folder. A missing, unreadable or malformed file
// gives an empty store; never fails, logs nothing and does not write the file.
std::shared_ptr<TrustStore> load_trust(const std::filesystem::path& data_dir,
                                       Clock clock = default_clock());

// Writes the whole list as the file (indented, atomically); a write error is ignored, memory
// stays authoritative. Only for callers inside edit_trust, which hold the list mutex.
void save_trust(TrustStore& store, const std::vector<TrustedPeer>& entries);
// Calls every listener once, in registration order, from a copy of the list: a listener may
// read the store or register another listener. Call without the list mutex held.
void notify_trust_changed(TrustStore& store);
void add_trust_listener(TrustStore& store, std::function<void()> listener);

// Runs `edit` on the list under the list mutex. When it returns true (it changed the list),
// saves the list, releases the mutex and tells the listeners. An edit that may empty an entry
// removes it itself (TrustedPeer::is_empty).
void edit_trust(TrustStore& store, const std::function<bool(std::vector<TrustedPeer>&)>& edit);
// The update pattern: finds the entry of the node id (ignoring case) or appends a new one,
// applies `change`, removes the entry when it is now empty, then saves and notifies.
void update_trusted(TrustStore& store, std::string_view node_id,
                    const std::function<void(TrustedPeer&)>& change);

// Copies of all entries, in list order.
std::vector<TrustedPeer> trust_entries(const TrustStore& store);
// A copy of the entry whose node id matches ignoring case.
std::optional<TrustedPeer> find_trusted(const TrustStore& store, std::string_view node_id);
// True when the entry of the node id holds a non-empty key other than `key` (exact).
bool trusted_key_differs(const TrustStore& store, std::string_view node_id, std::string_view key);
// The store's clock (tests replace it).
Ticks trust_now(const TrustStore& store);

// The user's decision. A new key (one that differs from the stored one) drops both proof
// times; same_monitor clears not_same_monitor.
void set_trust(TrustStore& store, std::string_view node_id, std::string_view machine,
               std::string_view key, bool allow_tools, bool same_monitor);
// The outcome of a monitor check: `ok` records the proof and clears the failure, otherwise
// the failure time is set and the proof time cleared (proven_monitor stays).
void record_monitor_proof(TrustStore& store, std::string_view node_id, std::string_view machine,
                          std::string_view key, std::string_view proven_monitor, bool ok);
void mark_not_same_monitor(TrustStore& store, std::string_view node_id);

// ---- acceptance ----

// What the user, or a passed monitor check, accepted of one computer. Each part holds only with
// the key pinned in the store (exact, not empty): a computer that presents another key under
// the same node id is accepted for nothing.
struct PeerAcceptance {
  bool tools = false;         // the user allows it the tools services (allow_tools)
  bool same_monitor = false;  // the user set it on this monitor, or a monitor check proved it
  bool any() const { return tools || same_monitor; }
  bool operator==(const PeerAcceptance&) const = default;
};
// What one entry accepts of a computer that presents `key`.
PeerAcceptance acceptance_of(const TrustedPeer& entry, std::string_view key);
// The one answer to "may this computer be shown or handed anything": the trust entry of the
// node id (ignoring case) with exactly `key` pinned.
PeerAcceptance peer_acceptance(const TrustStore& store, std::string_view node_id,
                               std::string_view key);
// peer_acceptance(...).any().
bool is_accepted_peer(const TrustStore& store, std::string_view node_id, std::string_view key);
// The one way a passed monitor check grants: records the proof (as record_monitor_proof with
// ok) for the computer that proved `key` in the check's session, which pins that key. Refused
// (false, nothing written) for a key that is not a valid public key and when the store pins
// another key for the node id: a changed identity is forgotten by the user, never replaced.
bool accept_monitor_proof(TrustStore& store, std::string_view node_id, std::string_view machine,
                          std::string_view key, std::string_view proven_monitor);

// What trust decisions read of a discovered computer's heartbeat.
struct PeerIdentity {
  std::string node_id{};
  std::string machine_name{};
  std::string monitor_group_key{};
  std::string node_key{};  // the announced identity key text
  bool monitor_identity_verified = false;
};

// The identity-only copy of a discovered record (any type with these members, such as the
// discovery's PeerInfo).
template <class Record>
PeerIdentity identity_only_peer(const Record& record) {
  return PeerIdentity{record.node_id, record.machine_name, record.monitor_group_key,
                      record.node_key, record.monitor_identity_verified};
}

// What this computer's configuration says about its own monitor.
struct OwnMonitor {
  std::string group_override;     // MonitorGroupOverride trimmed; empty when blank
  std::vector<std::string> keys;  // with no override: detected keys, then the fingerprint
  bool known = false;             // fingerprint verified, or monitor keys detected
};
// The caller holds the configuration's read lock.
OwnMonitor own_monitor_of(const Config& config);
// True when the key names this computer's monitor (exact); a blank key never does.
bool is_own_monitor_key(const OwnMonitor& own, std::string_view key);
bool is_own_monitor_key(const Config& config, std::string_view key);

enum class MonitorRelation : std::uint8_t {
  Other = 0,                // no shared monitor known, the key changed, or recorded as not shared
  SameMonitorBySerial = 1,  // deduced from the monitors both computers report
  SameMonitorProven = 2,    // proven by a monitor check
  SameMonitorApproved = 3,  // set by hand, or the same monitor group override on both
};
// "Other", "SameMonitorBySerial", "SameMonitorProven", "SameMonitorApproved".
std::string_view monitor_relation_text(MonitorRelation relation);

// What trust asks of the two discovery peer tables (A: same monitor, B: other monitor).
// A missing function counts as an empty table.
struct TrustPeerTables {
  // Every discovered computer, table A first.
  std::function<std::vector<PeerIdentity>()> all_peers;
  // Table A holds the node id (ignoring case) with exactly this key.
  std::function<bool(std::string_view node_id, std::string_view key)> is_discovered_key;
  // A record of table A has this IP address.
  std::function<bool(std::string_view ip)> table_a_has_address;
};

// Node ids with one identity key each, in memory only and capped: at most kMaxRecentKeys node
// ids, the one least recently looked at forgotten first. Node ids compare ignoring case.
class RecentKeys {
 public:
  static constexpr std::size_t kMaxRecentKeys = 256;
  // True when `key` is the key held for the node id, holding it when the node id is new.
  bool hold_to_first(std::string_view node_id, std::string_view key);
  // Holds `key` for the node id, in place of any other.
  void remember(std::string_view node_id, std::string_view key);
  // True when exactly `key` is held for the node id.
  bool holds(std::string_view node_id, std::string_view key) const;
  std::size_t size() const;
  // How many node ids were forgotten to make room so far.
  std::uint64_t evictions() const { return evictions_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    std::string lower_id;
    std::string key;
  };
  // The entry of the node id, moved to the front; end() when there is none. Under lock_.
  std::list<Entry>::iterator touch(const std::string& lower_id) const;
  void add(std::string lower_id, std::string_view key);

  mutable std::mutex lock_;
  mutable std::list<Entry> entries_;  // guarded by lock_; most recently looked at first
  std::atomic<std::uint64_t> evictions_{0};
};

// The peer-trust context: one per engine, shared.
struct PeerTrustContext {
  std::shared_ptr<TrustStore> store;
  // Reads the configuration under its read lock (own_monitor_of); none: nothing known.
  std::function<OwnMonitor()> own_monitor;
  // Kept equal to desk_mode_on by the maintenance loop; false at start.
  std::atomic<bool> desks_in_force{false};
  TrustPeerTables tables;
  // The first key heard from each candidate that the store pins no key for (pin_peer_key).
  mutable RecentKeys candidates;
  // Keys other than the pinned one that a computer proved in a session (grant_peer_access).
  mutable RecentKeys proven_other_keys;
};

// How sure the engine is that the computer uses this computer's monitor. Ratings 1 and 3 may
// rest on what the computer announces of itself: they place it among the same-monitor
// candidates and grant nothing (see peer_acceptance).
MonitorRelation monitor_relation(const PeerTrustContext& context, const PeerIdentity& peer);
// Holds a computer related to this computer's monitor to one key: the key the store pins for
// it, or else the first key heard from it (`candidates`, memory only; nothing is written).
// False for a key that does not parse, an unrelated computer, or a key other than that one.
bool pin_peer_key(const PeerTrustContext& context, const PeerIdentity& peer);

// What a peer session's grant reads besides the peer-trust context.
struct GrantContext {
  std::shared_ptr<const PeerTrustContext> trust;
  // Under the screen layout's read lock: layout_includes(layout, own node id) and then
  // layout_key_matches(layout, node_id, key).
  std::function<bool(std::string_view node_id, std::string_view key)> layout_admits;
  // The engine's clipboard peer addresses hold the IP (under their reader-writer lock).
  std::function<bool(std::string_view ip)> is_clipboard_peer;
};

// True when the store pins another key for the node id than `key`, and `key` has proven itself
// in a session since: the computer really has a new identity (or someone else's), and only the
// user may forget the old one. A key merely announced under a pinned node id is no change.
bool identity_changed(const PeerTrustContext& context, std::string_view node_id,
                      std::string_view key);

// The access bits for a peer that proved `key` for `node_id` from `peer_ip` (an IP address
// without port): MonitorCheck for a discovered same-monitor candidate; Tools for a discovered
// computer the store accepts; Clipboard for an accepted computer at a clipboard address;
// Layout for the screen layout the user made. A proven key other than the pinned one is
// remembered for identity_changed. Takes each lock it needs one at a time.
PeerAccessBits grant_peer_access(const GrantContext& context, std::string_view node_id,
                                 std::string_view key, std::string_view peer_ip);

}  // namespace veldrune
