// Discovery: every engine broadcasts its heartbeat on one UDP port about once a second and
// listens on the same port. What it hears fills two peer tables of PeerInfo records: table A
// for computers that share (or may share) this computer's monitor, table B for the others.
// Records expire 8 s after their computer fell silent. The same socket carries the other
// discovery messages (signed port and focus messages), handed to message listeners.
//
// Datagrams come from anyone on the network: each one is bounded, parsed once and dropped
// silently on the first fault; tables are capped and each sending address has a budget per
// second, so no sender can grow memory or keep the listener busy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/json.hpp"
#include "core/net.hpp"
#include "core/peers/trust.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

// 8000 ms, in ticks.
inline constexpr Ticks kPeerExpiry = 8000 * 10'000;
// Records per table; heartbeats of further new computers are ignored until some expire.
inline constexpr std::size_t kMaxPeersPerTable = 1024;

using PeerRecordListener = std::function<void(const PeerInfo&)>;
// Told of an update with whether it only renewed the record (see PeerTable::on_heard_again).
using PeerUpdateListener = std::function<void(const PeerInfo&, bool renewal)>;

// One peer table, shared by reference count. Its map has its own mutex; listeners are called
// with it released, on the thread that made the change.
class PeerTable : public std::enable_shared_from_this<PeerTable> {
 public:
  // PeerTable::new: an empty table. With `prune_thread`, a thread "veldrune-registry-prune"
  // calls prune_expired while the table exists (tests call it themselves): when the oldest
  // record expires, and at least every 8 s, so that an idle table costs no wake-ups;
  // `thread_start` runs first on that thread (the engine's signal-stack set-up).
  static std::shared_ptr<PeerTable> create(Clock clock = utc_now_ticks, bool prune_thread = true,
                                           std::function<void()> thread_start = {});
  ~PeerTable();
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // Listeners are appended and never removed.
  void on_added(PeerRecordListener listener);
  void on_updated(PeerRecordListener listener);
  // Of the updates only those that change more than when the record was seen: most heartbeats
  // only renew a record, and work that follows what computers announce can skip those.
  void on_changed(PeerRecordListener listener);
  void on_removed(PeerRecordListener listener);
  // Every update, as on_updated (in one order with those listeners), told whether it was a
  // renewal: the record came unchanged, from the address it came from before, and its filer
  // says nothing it was judged by has changed since (upsert_peer_in_place's `settled`). For a
  // renewal a listener may leave out what follows from the record and that judgement alone,
  // never what is due because the computer was heard again now.
  void on_heard_again(PeerUpdateListener listener);

  // Stores the record under its node id (exact) with last_seen and timestamp_utc = now and
  // the sender's address, then calls the added or updated (and changed) listeners. False
  // (nothing stored) when the node id is new and the table is full.
  bool upsert_peer(PeerInfo record, const SocketAddress& from);
  // upsert_peer on the caller's own record, which is stamped in place: it is copied into the
  // table only when it is new there or changed, so that renewing a record copies nothing.
  // `settled`: nothing the caller judged the record by has changed since it last filed it.
  bool upsert_peer_in_place(PeerInfo& record, const SocketAddress& from, bool settled = false);
  // upsert_peer_in_place(record, from, true) when a record alive is stored under exactly its
  // node id with its identity key; false, and nothing done, otherwise.
  bool renew_live_peer(PeerInfo& record, const SocketAddress& from);
  // Removes the record with exactly this node id; calls the removed listeners.
  bool remove_peer(std::string_view node_id);
  // Removes every record last seen more than 8000 ms ago; calls the removed listeners.
  // Returns how many were removed.
  std::size_t prune_expired();
  // When the oldest record expires, by the table's clock; none for an empty table.
  std::optional<Ticks> next_expiry() const;

  std::vector<PeerInfo> discovered_peers() const;
  // Some record came from this IP address (IPv4-mapped IPv6 counts as IPv4).
  bool has_address(const IpAddress& ip) const;
  bool is_empty() const;
  std::size_t size() const;
  // A copy of the record stored under exactly this node id.
  std::optional<PeerInfo> find(const std::string& node_id) const;
  // Calls `visit` with the record stored under exactly this node id, under the table's mutex
  // (which `visit` must not take again); false when there is none.
  template <typename Visit>
  bool visit(std::string_view node_id, Visit&& visit) const {
    std::lock_guard lock(map_lock_);
    auto it = peers_.find(node_id);
    if (it == peers_.end()) return false;
    visit(it->second);
    return true;
  }
  // A copy of the first record (in node-id order) for which `match` holds.
  std::optional<PeerInfo> find_if(const std::function<bool(const PeerInfo&)>& match) const;
  bool any_of(const std::function<bool(const PeerInfo&)>& match) const;
  // Calls `visit` with each record in node-id order, under the table's mutex (which `visit`
  // must not take again).
  void for_each(const std::function<void(const PeerInfo&)>& visit) const;

 private:
  struct PruneControl;
  explicit PeerTable(Clock clock);
  template <typename Listener>
  using Listeners = std::shared_ptr<const std::vector<Listener>>;
  template <typename Listener, typename... Told>
  void notify(const Listeners<Listener>& listeners, const PeerInfo& record, Told... told) const;
  template <typename Listener>
  void append(Listeners<Listener>& list, Listener listener);
  // upsert_peer_in_place, or renew_live_peer with `live_only`.
  bool file_peer(PeerInfo& record, const SocketAddress& from, bool settled, bool live_only);
  // Under map_lock_: keep addresses_ in step with a record coming or going.
  void count_address(const PeerInfo& record, int change);

  const Clock clock_;
  mutable std::mutex map_lock_;
  std::map<std::string, PeerInfo, std::less<>> peers_;  // guarded by map_lock_
  // How many records came from each canonical address; guarded by map_lock_.
  std::map<IpAddress, std::size_t> addresses_;
  bool full_logged_ = false;  // guarded by map_lock_
  mutable std::mutex listeners_lock_;
  // Each list is replaced, never changed in place: a change is told with a snapshot taken in
  // one step, without copying the listeners.
  Listeners<PeerRecordListener> added_;    // guarded by listeners_lock_
  Listeners<PeerUpdateListener> updated_;  // guarded by listeners_lock_
  Listeners<PeerRecordListener> changed_;  // guarded by listeners_lock_
  Listeners<PeerRecordListener> removed_;  // guarded by listeners_lock_
  std::shared_ptr<PruneControl> prune_;
  std::thread prune_thread_;
};

// The two tables of one engine.
struct PeerTables {
  std::shared_ptr<PeerTable> a;  // same monitor
  std::shared_ptr<PeerTable> b;  // other monitor
};

// The records of table A, then those of table B (each copied under its own mutex).
std::vector<PeerInfo> all_peers(const PeerTables& tables);
// The first record of all_peers whose node id matches (eq_ignore_case).
std::optional<PeerInfo> find_peer(const PeerTables& tables, std::string_view node_id);
// Table A holds the node id (eq_ignore_case) with exactly this key.
bool is_discovered_key(const PeerTable& table_a, std::string_view node_id, std::string_view key);
// The record came from this IP address (IPv4-mapped IPv6 compared as IPv4). A record
// without an address never matches.
bool peer_has_address(const PeerInfo& record, const IpAddress& ip);
// Some record has the address and, where given, the node id (eq_ignore_case) and the key.
bool peer_at_address(const PeerTables& tables, const IpAddress& ip,
                     std::optional<std::string_view> node_id = std::nullopt,
                     std::optional<std::string_view> key = std::nullopt);
// Some record at the address is a computer the store accepts with the key it announces.
bool accepted_at_address(const PeerTables& tables, const TrustStore& trust, const IpAddress& ip);
// What trust decisions ask of the tables (PeerTrustContext::tables).
TrustPeerTables trust_peer_tables(const PeerTables& tables);

// Whether a heartbeat belongs in table A by the configuration's monitor keys (used when no
// peer classifier is set).
bool heartbeat_in_table_a(const Config& config, const PeerInfo& heartbeat);

// ---- sockets and networks ----

// An IPv4 UDP socket, close-on-exec, SO_REUSEADDR and SO_REUSEPORT, bound to 0.0.0.0:port;
// or the operating system's error text. Port 0 gives any port, possibly one that sharing
// sockets of the same user already hold: a socket that must have its port to itself takes
// bind_udp_own_port.
std::expected<UniqueFd, std::string> bind_udp_shared(std::uint16_t port);

// An IPv4 UDP socket, close-on-exec, bound to 0.0.0.0 on a free port that no other socket can
// share (neither SO_REUSEADDR nor SO_REUSEPORT), so that a datagram from that port at one of
// this computer's addresses can only have come from it; or the operating system's error text.
std::expected<UniqueFd, std::string> bind_udp_own_port();
// The port the socket is bound to; 0 when it cannot be read.
std::uint16_t bound_port(int socket);
// Has the kernel drop every IPv4 datagram arriving on `socket` from `port` at one of
// `addresses` before any reader is woken (the copies of this computer's own broadcasts, when
// `port` is the sending socket's own). Addresses past the first kMaxDroppedSources are let
// through. False (the socket's filter unchanged) when the kernel refused the filter.
bool drop_datagrams_from(int socket, std::uint16_t port, const std::vector<IpAddress>& addresses);
inline constexpr std::size_t kMaxDroppedSources = 1024;

struct Ipv4Net {
  IpAddress address;
  IpAddress netmask;
};
// This computer's IPv4 interfaces that are up and running, not loopback and not 127.x;
// empty when the list cannot be read.
std::vector<Ipv4Net> local_ipv4_nets();
// Every IPv4 address of this computer, of any interface in any state (127.x included): the
// addresses its datagrams can come from.
std::vector<IpAddress> local_ipv4_addresses();
// Both lists as read at one moment (LocalNetworks); `generation` grows each time they are read
// again, so that what was made from them can tell when to follow.
struct LocalAddresses {
  std::vector<Ipv4Net> nets;
  std::vector<IpAddress> addresses;
  std::uint64_t generation = 0;
};
// 255.255.255.255, then each network's directed broadcast address (address | ~netmask),
// each address once.
std::vector<IpAddress> broadcast_destinations(const std::vector<Ipv4Net>& nets);

// The datagram's kind: "message_type" missing or null is "heartbeat", a string is the kind,
// anything else (or a value that is not an object) none.
std::optional<std::string> message_kind(const nlohmann::json& value);

// ---- directed peers ----

// VELDRUNE_DIRECTED_PEERS: items separated by ",", each trimmed and read as "a.b.c.d:port"
// or "[v6]:port"; items that do not parse are skipped.
std::vector<SocketAddress> parse_directed_peers(std::string_view text);

// Heartbeats and signed messages also go straight to these addresses, for networks where
// broadcast does not reach. Shared by the engine; its own mutex guards the wake and stop
// flags.
class DirectedPeers {
 public:
  // Binds the socket to 0.0.0.0 on a free port that no other socket can share, never
  // `discovery_port` (made before discovery binds it, the socket could otherwise be given it and
  // discovery could not start); the error is the operating system's text.
  static std::expected<std::shared_ptr<DirectedPeers>, std::string> create(
      std::vector<SocketAddress> peers, std::uint16_t discovery_port);

  const std::vector<SocketAddress>& peers() const { return peers_; }
  // The port its datagrams leave from.
  std::uint16_t port() const { return bound_port(socket_.get()); }
  // One datagram to each address; errors are ignored.
  void send_text(std::string_view text) const;
  // The next heartbeat goes out at once (announce_now).
  void wake();
  // Ends run() at once.
  void stop();
  // The "directed" loop, on the calling thread: sends heartbeat_text() to every address,
  // then waits up to 1 s unless woken; ends after stop() or when heartbeat_text gives none.
  void run(const std::function<std::optional<std::string>()>& heartbeat_text);

 private:
  DirectedPeers(std::vector<SocketAddress> peers, UniqueFd socket);

  const std::vector<SocketAddress> peers_;
  const UniqueFd socket_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool wake_ = false;     // guarded by lock_
  bool stopped_ = false;  // guarded by lock_
};

// ---- discovery ----

// What discovery reads of the engine; the engine fills it before create.
struct DiscoveryContext {
  // A copy of the configuration, taken under its read lock. None: the defaults.
  std::function<Config()> config;
  PeerTables tables;
  Clock clock = utc_now_ticks;
  // False: nothing is sent to broadcast addresses (loopback tests use directed peers only).
  bool broadcast = true;
  // Runs first on each discovery thread (the engine's signal-stack set-up).
  std::function<void()> thread_start;
};

using MessageListener = std::function<void(const std::string& kind, const std::string& text)>;
// Whether a message that is not a heartbeat may reach the listeners; `from` is the address it
// came from.
using MessageVerifier =
    std::function<bool(std::string_view kind, std::string_view text, const IpAddress& from)>;

// One per engine, shared by reference count. Threads "veldrune-discovery-listen" and
// "veldrune-discovery-send" run from start() until stop() (or destruction), which joins them.
class Discovery {
 public:
  static std::shared_ptr<Discovery> create(DiscoveryContext context);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // The configuration's DiscoveryPort when 1..65535, else 54321 (read at create).
  std::uint16_t port() const { return port_; }
  const PeerTables& tables() const { return context_.tables; }

  // Hooks; each may be replaced at any time.
  // The node id of the computer holding the focus (is_focused of the own heartbeat).
  void set_focus_holder(std::function<std::optional<std::string>()> focus_holder);
  // Completes this computer's heartbeat before each send.
  void set_heartbeat_hook(std::function<void(PeerInfo&)> hook);
  // True when a received heartbeat belongs in table A; unset: heartbeat_in_table_a.
  void set_peer_classifier(std::function<bool(const PeerInfo&)> classifier);
  // The identity key the trust store pins for a node id (empty: none). A heartbeat naming a
  // pinned node id with another key is dropped while a record with the pinned key is alive, so
  // no one can push a trusted computer out of the tables by speaking in its name.
  void set_pinned_key_lookup(std::function<std::string(std::string_view node_id)> lookup);
  // Whether the computer with this node id and key is one the user accepted. Such a computer
  // is filed only at an address where it proved its key (address_proven): a heartbeat of it
  // from any other address is held (not stored) until the computer proves its key from there,
  // whether or not a record of it is alive elsewhere. Repeating its node id and public key
  // puts it nowhere. A proof lapses with the computer's silence past a record's life.
  void set_accepted_lookup(std::function<bool(std::string_view node_id, std::string_view key)>);
  // A number that changes whenever anything the classifier, the pinned-key lookup or the
  // acceptance lookup read may have changed. Under the same number, a heartbeat unchanged but
  // for its stamp, from the address it last came from, takes the table, the pinned-key answer
  // and the acceptance answer it was given then instead of asking the hooks again; the peer
  // tables tell its listeners it was a renewal. Unset: every heartbeat asks.
  void set_judgement_generation(std::function<std::uint64_t()> generation);
  // Called on the listener thread for each held heartbeat, with the address it came from: the
  // engine checks the identity there and reports a pass to address_proven.
  void set_address_check(std::function<void(const PeerInfo& heartbeat)> check);
  // Checks every message that is not a heartbeat before any rewrite (verify_peer_message);
  // a refused message reaches no listener.
  void set_message_verifier(MessageVerifier verifier);
  // Discovery::on_message: appends a message listener.
  void on_message(MessageListener listener);

  // own_heartbeat with the focus holder, completed by the heartbeat hook.
  PeerInfo own_heartbeat() const;
  // Its compact text within the datagram limit (logs once when detail had to be left out).
  std::string heartbeat_text() const;

  // Opens the sockets and starts the two threads; a socket failure is returned and no
  // thread is started.
  std::expected<void, std::string> start();
  // Clears the running flag, wakes the sender and joins both threads.
  void stop();
  // A heartbeat goes out at once.
  void announce_now();

  // One datagram to every broadcast destination on the discovery port; errors are ignored
  // (a failing 255.255.255.255 is logged once).
  void send_to_all_nets(std::string_view text);
  void broadcast_json(const J& value);

  // The listener's work for one received datagram (the listen loop calls it; tests too).
  void handle_datagram(std::string_view bytes, const SocketAddress& from);

  // The accepted computer proved this key from this address (a session handshake): its
  // heartbeats from there are stored from now on, the one held from there at once. Proofs of
  // computers that are not accepted are ignored.
  void address_proven(std::string_view node_id, std::string_view key, const IpAddress& ip);
  // A heartbeat of this computer with this key from this address is held for a proof (the
  // session listener lets it prove itself there).
  bool address_held(const IpAddress& ip, std::string_view node_id, std::string_view key) const;
  // Some heartbeat is held for a proof at this address.
  bool address_held(const IpAddress& ip) const;
  // The computer proved this key at this address and has not been silent there since for
  // longer than a record lives: what is sent to it there reaches the computer that holds the key.
  bool proven_at(std::string_view node_id, std::string_view key, const IpAddress& ip) const;

 private:
  explicit Discovery(DiscoveryContext context);
  Config config() const;
  void listen_loop(UniqueFd socket);
  void send_loop();
  struct Source;
  struct AddressHash {
    std::size_t operator()(const IpAddress& ip) const noexcept;
  };
  using SourceMap = std::unordered_map<IpAddress, Source, AddressHash>;
  // Starts the next second of the budget when the clock says it began.
  void advance_window();
  // The sending address's entry when it may send one more datagram this second; none when its
  // budget is spent or no new address is taken any more this second. `it`: its entry as
  // found in this second, or end().
  Source* source_allowed(const IpAddress& ip, SourceMap::iterator it);
  // True (and counted) when the heartbeat speaks for a pinned computer with another key while
  // that computer is alive.
  // `hook_only`: set when the pinned-key answer alone let it through (no table was read).
  bool speaks_for_pinned_peer(const PeerInfo& heartbeat, const IpAddress& from,
                              bool* hook_only = nullptr);
  // True (held) when the heartbeat would put an accepted computer at an address where it has
  // not proven its key (or its proof there lapsed). A heartbeat of a live record with the same
  // key takes the record's node id as it was first heard.
  bool held_for_proof(PeerInfo& heartbeat, const IpAddress& from);
  // The live record (same key, node id ignoring case): its node id as first heard and its
  // address.
  struct LiveRecord {
    std::string node_id;
    std::optional<SocketAddress> address;
  };
  std::optional<LiveRecord> live_record_of(const PeerInfo& heartbeat, Ticks now) const;
  // Under moves_lock_: the proof of the key at the address holds at `now` (a lapsed one is
  // forgotten); `renew` counts the computer as heard there now.
  bool proof_holds(const std::string& lower_id, std::string_view key, const IpAddress& ip,
                   Ticks now, bool renew) const;
  // The record stored, or none when the heartbeat was not stored (unreadable, dropped or held).
  std::optional<PeerInfo> store_heartbeat(const nlohmann::json& value, const Config& config,
                                          const SocketAddress& from);
  // The checks on a read heartbeat before it is filed; false when it was dropped or held.
  // `pinned_hook_only`: as for speaks_for_pinned_peer.
  bool admit_heartbeat(PeerInfo& heartbeat, const SocketAddress& from,
                       bool* pinned_hook_only = nullptr);
  // The same heartbeat as the one last stored from this address but for its stamp: refiled
  // from the record kept for it, without reading the text again. False when it was not such a
  // heartbeat (and nothing was done).
  bool renew_known_heartbeat(Source& source, std::string_view bytes, const SocketAddress& from);
  // Puts a checked heartbeat in the table the classifier chooses (stamped there in place).
  void file_heartbeat(PeerInfo& heartbeat, const Config& config, const SocketAddress& from);
  // The table the classifier (or else the configuration) chooses for the heartbeat.
  bool classify_in_a(const PeerInfo& heartbeat, const Config& config) const;
  // A renewal judged as before, renewed in the table it was filed in when its record is alive
  // there under exactly its node id and key (and taken out of the other table); false, and
  // nothing done, otherwise.
  bool renew_where_judged(bool in_a, PeerInfo& heartbeat, const SocketAddress& from);
  // Puts a checked heartbeat in table A or B (stamped there in place). `settled`: as for
  // PeerTable::upsert_peer_in_place.
  void file_in(bool in_a, PeerInfo& heartbeat, const SocketAddress& from, bool settled = false);
  void deliver(const std::string& kind, const std::string& text);

  const DiscoveryContext context_;
  const std::uint16_t port_;
  std::atomic<bool> running_{false};
  mutable std::atomic<bool> too_large_logged_{false};
  bool broadcast_failure_logged_ = false;  // guarded by send_lock_

  std::mutex send_lock_;
  std::condition_variable send_cv_;
  UniqueFd send_socket_;  // guarded by send_lock_
  bool wake_ = false;     // guarded by send_lock_
  // A second descriptor of the listening socket, through which the sender keeps the kernel
  // dropping the copies of its own broadcasts for the addresses of the moment, and the local
  // networks' generation that filter was made for; guarded by send_lock_.
  UniqueFd own_copies_socket_;
  std::optional<std::uint64_t> own_copies_generation_;
  // Under send_lock_: the listening socket's filter follows this computer's addresses.
  void drop_own_copies(const LocalAddresses& addresses);

  struct Hooks {
    std::function<std::optional<std::string>()> focus_holder;
    std::function<void(PeerInfo&)> heartbeat_hook;
    std::function<bool(const PeerInfo&)> classifier;
    MessageVerifier verifier;
    std::function<std::string(std::string_view)> pinned_key;
    std::function<bool(std::string_view, std::string_view)> accepted;
    std::function<void(const PeerInfo&)> address_check;
    std::function<std::uint64_t()> generation;
    std::uint64_t version = 0;  // one more at every change of a hook
  };
  // The hooks as they are now, taken in one step without copying any (every heartbeat reads
  // several).
  std::shared_ptr<const Hooks> hooks() const;
  void change_hooks(const std::function<void(Hooks&)>& change);
  mutable std::mutex hooks_lock_;
  // Replaced as a whole, never changed in place; guarded by hooks_lock_.
  std::shared_ptr<const Hooks> hooks_ = std::make_shared<const Hooks>();

  std::mutex listeners_lock_;
  std::vector<MessageListener> listeners_;  // guarded by listeners_lock_

  // Per sending address: its datagrams in the current second, and the last heartbeat stored
  // from it with the record it gave. Heartbeats come every second with only their stamp
  // changed, so most are renewed from that record unread.
  struct Source {
    std::uint64_t window = 0;  // the second these datagrams were counted in
    std::uint32_t datagrams = 0;
    std::string heartbeat;               // the text as received; empty: none kept
    std::uint64_t heartbeat_window = 0;  // the second it was stored in
    std::size_t stamp_begin = 0;         // its "timestamp_utc" text (between the quotes)
    std::size_t stamp_end = 0;           // equal to stamp_begin: none found, never renewed unread
    std::optional<PeerInfo> record;      // as filed
    // What the hooks answered for the record when it was last renewed, and under what.
    struct Judgement {
      std::uint64_t generation = 0;
      std::uint64_t hooks_version = 0;
      SocketAddress from;
      std::string node_id;
      bool in_a = false;
      bool accepted = false;  // what the acceptance lookup answered
    };
    std::optional<Judgement> judged;
  };
  // Listener thread only.
  Ticks budget_window_ = 0;
  std::uint64_t window_number_ = 1;
  std::size_t sources_this_window_ = 0;  // addresses counted in this second
  SourceMap sources_;
  std::optional<Config> window_config_;  // what renewals read, taken once a second
  std::uint64_t window_config_number_ = 0;
  // Heartbeats dropped for speaking for a pinned computer since the last line about them;
  // listener thread only.
  std::uint64_t impostor_heartbeats_ = 0;
  std::optional<Ticks> impostor_logged_at_;

  // Addresses where accepted computers proved their keys, and the latest heartbeat held for
  // each from an address without a proof. Keyed by lower-case node id.
  struct ProvenPlace {
    IpAddress ip;
    Ticks heard = 0;  // the proof, or the last heartbeat filed from there since
  };
  struct AddressProofs {
    std::string key;
    std::vector<ProvenPlace> places;  // at most kProvenAddressesPerPeer, oldest first
  };
  mutable std::mutex moves_lock_;
  mutable std::map<std::string, AddressProofs> proven_;  // guarded by moves_lock_
  std::map<std::string, PeerInfo> held_;         // guarded by moves_lock_
  std::uint64_t held_heartbeats_ = 0;            // guarded by moves_lock_
  std::optional<Ticks> held_logged_at_;          // guarded by moves_lock_

  std::mutex threads_lock_;
  std::thread listen_thread_;  // guarded by threads_lock_
  UniqueFd listen_wake_;       // eventfd, readable once stopping; guarded by threads_lock_
  std::thread send_thread_;    // guarded by threads_lock_
};

// start_discovery: Discovery::start.
std::expected<void, std::string> start_discovery(Discovery& discovery);

// Where datagrams come at least kCoalesceFrom a second (an office floor sends hundreds), the
// listener reads them at most every kListenCoalesce, each time all that queued up, instead of
// waking for every one; from kLongCoalesceFrom a second (some 75 computers and more) at most
// every kLongListenCoalesce. A focus or port message may then wait that long; fewer computers
// are answered at once.
inline constexpr std::chrono::milliseconds kListenCoalesce{50};
inline constexpr std::size_t kCoalesceFrom = 50;
inline constexpr std::chrono::milliseconds kLongListenCoalesce{100};
inline constexpr std::size_t kLongCoalesceFrom = 150;
// How long the listener lets datagrams queue up after a read, at this many a second.
constexpr std::chrono::milliseconds listen_coalesce(std::size_t datagrams_per_second) {
  if (datagrams_per_second >= kLongCoalesceFrom) return kLongListenCoalesce;
  if (datagrams_per_second >= kCoalesceFrom) return kListenCoalesce;
  return std::chrono::milliseconds{0};
}
// Datagrams one address may have handled per second; more are dropped unread.
inline constexpr std::uint32_t kDatagramsPerSourcePerSecond = 100;
// New sending addresses tracked per second; datagrams from further addresses wait for the next,
// except from addresses of computers already in the peer tables, which always get their budget.
inline constexpr std::size_t kMaxSourcesPerSecond = 1024;
// Lines about heartbeats that speak for a pinned computer: at most one a minute.
inline constexpr Ticks kImpostorLogInterval = 60 * kTicksPerSecond;
// Addresses remembered per accepted computer where it proved its key (a computer with two
// interfaces on one network is heard from both).
inline constexpr std::size_t kProvenAddressesPerPeer = 4;

}  // namespace veldrune
