// Peer sessions: authenticated TCP connections between two computers of the local network,
// over which the client sends named requests and the server answers them.
//
// Before any request both sides prove that they hold the identity key they announce
// (hello, challenge, auth, ready), and the server tells the client which access it grants.
// The server side is PeerServices: a registry of request handlers by name, fed by its
// listener; the client side is in peer_client.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_access.hpp"
#include "core/peers/wire.hpp"
#include "core/random.hpp"

namespace veldrune {

// ---- access ----

// A grant: a set of these bits. The names, in this order, form the access text.
// One definition of the bits, shared with the trust store's grant.
using AccessBits = PeerAccessBits;
inline constexpr AccessBits kAccessMonitorCheck = access_bit(PeerAccess::MonitorCheck);
inline constexpr AccessBits kAccessTools = access_bit(PeerAccess::Tools);
inline constexpr AccessBits kAccessDesk = access_bit(PeerAccess::Desk);
inline constexpr AccessBits kAccessLayout = access_bit(PeerAccess::Layout);
inline constexpr AccessBits kAccessLayoutOffer = access_bit(PeerAccess::LayoutOffer);
inline constexpr AccessBits kAccessClipboard = access_bit(PeerAccess::Clipboard);

// Below 32: the names of the bits joined by ", " ("MonitorCheck, Tools, Layout" for 11);
// from 32 on: the decimal number ("33").
std::string access_text(AccessBits access);
// The client's reading of a granted access text: absent or blank is none; a decimal 0..255 is
// that value; otherwise names separated by "," (ASCII case ignored, "None" skipped), and one
// unknown name makes the whole grant empty.
AccessBits parse_access_text(const std::optional<std::string>& text);

// ---- handshake texts ----

inline constexpr std::string_view kPeerProofTag = "veldrune-peer-v1";
// "{tag}|server|{client nonce}|{client id}|{server id}".
std::string server_proof_text(std::string_view client_nonce, std::string_view client_id,
                              std::string_view server_id);
// "{tag}|client|{server nonce}|{server id}|{client id}".
std::string client_proof_text(std::string_view server_nonce, std::string_view server_id,
                              std::string_view client_id);

// ---- time-outs and limits ----

struct PeerTimeouts {
  std::chrono::milliseconds handshake{15000};  // each read and write until "ready"
  std::chrono::milliseconds idle{120000};      // waiting for the next request
  std::chrono::milliseconds request{30000};    // while a request is handled
};

// Bounds on the sessions peers can hold. Computers the user accepted, recognised by their
// address when they connect, may take the reserve when the shared slots are all held.
struct SessionLimits {
  std::size_t max_sessions = 64;                    // shared slots for any computer
  std::size_t trusted_reserve = 32;                 // more slots for accepted computers only
  std::size_t max_per_address = 8;                  // sessions at once from one address
  std::size_t max_unauthenticated_per_address = 4;  // handshakes at once from one address
};

inline constexpr std::size_t kSessionBufferSize = 256 << 10;
// Lines about refused connections and sessions, per minute.
inline constexpr std::uint32_t kPeerLinesPerMinute = 30;

// ---- one session ----

// One connection, used by one thread at a time. Destroying it says bye (see say_bye).
class PeerSession {
 public:
  // Over a connected socket (its two directions are duplicated for reading and writing).
  static std::expected<std::unique_ptr<PeerSession>, IoError> over_socket(UniqueFd socket,
                                                                          IpAddress peer_ip,
                                                                          bool client);
  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  const std::string& peer_id() const { return peer_id_; }
  const std::string& peer_key() const { return peer_key_; }
  // Numbers come from one process-wide counter, 1 first, counted at establishment; 0 before.
  std::uint64_t session_number() const { return number_; }
  const IpAddress& peer_address() const { return peer_ip_; }
  bool is_client() const { return client_; }
  bool is_established() const { return number_ != 0; }
  // Server side: granted to the peer; client side: granted by the peer.
  AccessBits access() const { return access_; }

  // Records what the peer proved and takes the next session number. From here a client takes
  // frames up to the full limit; a server only when it granted access of kAcceptedAccess.
  void establish(std::string peer_id, std::string peer_key, AccessBits access);
  // Holds incoming frames to at most `max_length` bytes from now on (a reply whose size the
  // caller knows to be small).
  void limit_frames(std::uint32_t max_length);
  // Reads and writes fail as timed out after this moment, however slowly bytes come; none
  // removes it.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> at);

  // One frame out (flushed) or in; large incoming frames share large_frame_budget().
  IoResult<> send(const WireMessage& message);
  IoResult<WireMessage> receive();
  // A frame in, not yet decoded (read_frame_text).
  IoResult<FrameText> receive_text();
  // Unframed bytes, through the same buffers.
  IoResult<> write_raw(std::span<const std::uint8_t> bytes);
  IoResult<> flush();
  IoResult<std::size_t> read_raw(std::span<std::uint8_t> out);
  // As many of the bytes as the socket takes at once, without waiting for room: 0 when it has
  // none. Only between whole frames (every frame is flushed); the rest goes by write_raw.
  IoResult<std::size_t> send_without_waiting(std::span<const std::uint8_t> bytes);

  // Read and write time-outs of the socket; zero removes them. False when refused.
  bool set_timeouts(std::chrono::milliseconds timeout);
  bool set_read_timeout(std::chrono::milliseconds timeout);

  // An established client session not yet shut down sends {"t":"bye"} (failure ignored);
  // then any session not yet shut down is shut down in both directions, once.
  void say_bye();
  // Shuts the connection down without a bye, once: for a connection that carries something
  // else than requests after the handshake (the clipboard's frames).
  void close_without_bye();

 private:
  PeerSession(UniqueFd socket, IpAddress peer_ip, bool client, UniqueFd read_fd, UniqueFd write_fd,
              std::shared_ptr<StreamDeadline> deadline);

  std::shared_ptr<StreamDeadline> deadline_;
  FrameLimits limits_ = kPreAuthFrameLimits;
  BufferedWriter writer_;
  std::string peer_id_;
  std::string peer_key_;
  BufferedReader reader_;
  std::uint64_t number_ = 0;
  UniqueFd socket_;
  IpAddress peer_ip_;
  bool client_ = false;
  bool shut_down_ = false;
  AccessBits access_ = 0;
  std::optional<std::chrono::milliseconds> timeouts_;  // both, as last set
};

// The bytes a session carries after its handshake, read through its buffer, for a connection
// that carries something else than requests (the clipboard's frames).
class SessionBytes final : public ByteReader {
 public:
  explicit SessionBytes(PeerSession& session) : session_(session) {}
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    return session_.read_raw(out);
  }

 private:
  PeerSession& session_;
};

// ---- handlers ----

// A request handler answers by writing frames on the session; an error ends the session.
using PeerHandler = std::function<IoResult<>(PeerSession&, const WireMessage&)>;
using SessionClosedCallback = std::function<void(PeerSession&)>;

struct HandlerRegistration {
  std::string name;
  AccessBits required = 0;
  PeerHandler handler;
};

// The server side of a session as a core service (monitor check, folder sync, SSH) sees it.
// Refers to a session owned elsewhere and never closes it.
class ServiceConnection {
 public:
  virtual ~ServiceConnection() = default;
  virtual std::string peer_id() const = 0;
  virtual IpAddress peer_address() const = 0;
  virtual std::uint64_t session_number() const = 0;
  virtual IoResult<> send(const ServiceMessage& message) = 0;
  virtual IoResult<> write_raw(std::span<const std::uint8_t> bytes) = 0;
  virtual IoResult<> flush() = 0;
  virtual void set_timeouts(std::chrono::milliseconds timeout) = 0;
};

using ServiceHandler = std::function<IoResult<>(ServiceConnection&, const ServiceMessage&)>;
// A PeerHandler that converts the request to a ServiceMessage (a failure ends the session
// with that error) and calls the service handler with a view of the session. The server reads
// requests for such a handler straight into their typed form (decode_service_frame).
PeerHandler service_handler(ServiceHandler handler);

// ---- session bookkeeping ----

// Counts session threads: in the shared slots and the reserve, and per address all sessions
// and those whose peer has not proved its key yet.
class SessionBook {
 public:
  enum class Pool : std::uint8_t { shared, reserve };
  explicit SessionBook(SessionLimits limits) : limits_(limits) {}
  // A slot for a new connection from `ip`: a shared one, else for `trusted` (an accepted
  // computer's address) one of the reserve. None at a limit.
  std::optional<Pool> reserve(const IpAddress& ip, bool trusted);
  void authenticated(const IpAddress& ip);
  void release(const IpAddress& ip, Pool pool, bool unauthenticated);
  std::size_t count() const;
  // False on time-out.
  bool wait_for_none(std::chrono::milliseconds timeout) const;

 private:
  struct AtAddress {
    std::size_t sessions = 0;
    std::size_t unauthenticated = 0;
  };
  const SessionLimits limits_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::size_t shared_ = 0;                    // guarded by lock_
  std::size_t reserved_ = 0;                  // guarded by lock_
  std::map<IpAddress, AtAddress> addresses_;  // guarded by lock_
};

// One reserved session thread, released when destroyed. Holds the book only, so that a
// session thread can let go of the services before its slot.
class SessionSlot {
 public:
  SessionSlot(std::shared_ptr<SessionBook> book, IpAddress ip, SessionBook::Pool pool)
      : book_(std::move(book)), ip_(ip), pool_(pool) {}
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() { book_->release(ip_, pool_, unauthenticated_); }
  // The peer proved its key: it no longer counts as a handshake at its address.
  void authenticated();

 private:
  std::shared_ptr<SessionBook> book_;
  IpAddress ip_;
  SessionBook::Pool pool_;
  bool unauthenticated_ = true;
};

// ---- the peer services ----

class PeerListener;

// One per engine, shared by the engine, the listener thread and every session thread.
class PeerServices : public std::enable_shared_from_this<PeerServices> {
 public:
  // True when discovery knows a computer at the address, with that node id (case ignored)
  // and that key (exact) when they are given.
  using PeerAtAddress =
      std::function<bool(const IpAddress& ip, const std::optional<std::string>& node_id,
                         const std::optional<std::string>& key)>;
  // The access bits for a computer that proved its key.
  using GrantPeerAccess = std::function<AccessBits(const std::string& node_id,
                                                   const std::string& key, const IpAddress& ip)>;
  using LogSink = std::function<void(const std::string&)>;

  // True when a computer the user accepted is discovered at the address: its connections may
  // take the reserved slots.
  using TrustedAt = std::function<bool(const IpAddress& ip)>;

  struct Options {
    PeerTimeouts timeouts;
    SessionLimits limits;
    TrustedAt trusted_at;
    // Runs one connection's session to its end; false when it could not be started. By
    // default each gets a thread of its own; the engine hands them to threads that outlive
    // them, since computers open a session every minute or so.
    std::function<bool(std::function<void()>)> run_session;
  };

  static std::shared_ptr<PeerServices> create(std::string node_id,
                                              std::shared_ptr<const Identity> identity,
                                              PeerAtAddress peer_at_address,
                                              GrantPeerAccess grant_peer_access, LogSink log = {},
                                              Options options = {});
  ~PeerServices();
  PeerServices(const PeerServices&) = delete;
  PeerServices& operator=(const PeerServices&) = delete;

  const std::string& node_id() const { return node_id_; }
  const Identity& identity() const { return *identity_; }
  const Options& options() const { return options_; }
  bool peer_at_address(const IpAddress& ip, const std::optional<std::string>& node_id,
                       const std::optional<std::string>& key) const;
  AccessBits grant_peer_access(const std::string& node_id, const std::string& key,
                               const IpAddress& ip) const;

  // Stores or replaces the handler for the exact request name.
  void register_handler(std::string name, AccessBits required, PeerHandler handler);
  void register_all(std::vector<HandlerRegistration> handlers);
  struct Lookup {
    AccessBits required = 0;
    std::shared_ptr<const PeerHandler> handler;
  };
  std::optional<Lookup> find_handler(const std::string& name) const;

  void on_session_closed(SessionClosedCallback callback);
  // Calls a copy of the callback list, without the lock.
  void session_closed(PeerSession& session) const;

  // Passes the text to the log callback, if any.
  void log(const std::string& text) const;

  // Binds 0.0.0.0 on the first free candidate port (configured, 54327, 54328; 0 lets the
  // system choose) and starts the accept thread "veldrune-peer-accept", which blocks in
  // accept. The engine's lines ("Could not listen", once, and "is in use") go to
  // `engine_log`; "Listening on TCP" to log(). Called once; the returned handle stops the
  // listener when destroyed.
  std::expected<PeerListener, std::string> listen(std::uint16_t configured_port,
                                                  const LogSink& engine_log);
  // Stops the listener: any thread, any number of times. Running sessions go on.
  void stop();
  std::uint16_t listening_port() const { return port_.load(); }

  // Session threads running now, and a wait until there are none (false on time-out).
  std::size_t session_count() const;
  bool wait_for_no_sessions(std::chrono::milliseconds timeout) const;

  // The listener's reservation of a session thread for a connection; null at a limit.
  std::unique_ptr<SessionSlot> reserve_session(const IpAddress& ip);
  // Passes a line that another computer can cause to the log callback, at most
  // kPeerLinesPerMinute a minute (the next line says how many were left out).
  void log_peer_caused(const std::string& text) const;

 private:
  PeerServices(std::string node_id, std::shared_ptr<const Identity> identity,
               PeerAtAddress peer_at_address, GrantPeerAccess grant_peer_access, LogSink log,
               Options options);
  void accept_loop(UniqueFd listener);
  void accept_one(int listener);
  void start_session(UniqueFd connection, const IpAddress& ip);

  const std::string node_id_;
  const std::shared_ptr<const Identity> identity_;
  const PeerAtAddress peer_at_address_;
  const GrantPeerAccess grant_peer_access_;
  const LogSink log_;
  const Options options_;

  mutable std::mutex handlers_lock_;
  std::map<std::string, Lookup, std::less<>> handlers_;

  mutable std::mutex closed_callbacks_lock_;
  std::vector<std::shared_ptr<const SessionClosedCallback>> closed_callbacks_;

  std::atomic<bool> running_{false};
  std::atomic<std::uint16_t> port_{0};
  // The listening socket's descriptor while the accept thread runs: stop shuts it down, which
  // ends a blocked accept without any network (the loopback interface may be down).
  std::mutex wake_lock_;
  int listening_fd_ = -1;  // guarded by wake_lock_
  std::mutex thread_lock_;
  std::optional<std::thread> accept_thread_;

  const std::shared_ptr<SessionBook> book_;
  mutable LogLimiter peer_lines_{kPeerLinesPerMinute};
};

// Owns the listener: destroying it stops it.
class PeerListener {
 public:
  PeerListener(std::shared_ptr<PeerServices> services, std::uint16_t port)
      : services_(std::move(services)), port_(port) {}
  PeerListener(PeerListener&&) noexcept = default;
  PeerListener& operator=(PeerListener&&) = delete;
  ~PeerListener() {
    if (services_) services_->stop();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<PeerServices> services_;
  std::uint16_t port_ = 0;
};

// ---- the server's half of the handshake ----

// What a peer proved in the server's half of a handshake: the node id and key of its hello
// (it signed the challenge with that key), and the access its hello asked for.
struct ProvenPeer {
  std::string id;
  std::string key;
  std::optional<std::string> access;
};
struct HandshakeRefusal {
  enum Kind : std::uint8_t {
    unknown_computer,  // a malformed hello, or one `admit` refused
    proof_failed,      // the auth did not prove the hello's key
  };
  Kind kind = unknown_computer;
  std::string hello_id;  // as the peer sent it (for the caller's log line)
};
// Reads the hello, answers with this computer's proof (the challenge) and checks the peer's
// (the auth), all within `timeout`. `admit` decides whether a well-formed hello is answered at
// all. A refusal has been answered ("unknown computer", "identity proof failed"); the caller
// logs it and ends the connection. Another connection than a peer session (the clipboard's)
// proves its peers with the same steps.
IoResult<std::expected<ProvenPeer, HandshakeRefusal>> prove_to_peer(
    PeerSession& session, const Identity& identity, std::string_view own_id,
    std::chrono::milliseconds timeout, const std::function<bool(const WireMessage& hello)>& admit);
// Sends "ready" with the access text of `grant`, lifts the handshake's deadline and establishes
// the session.
IoResult<> grant_session(PeerSession& session, const ProvenPeer& peer, AccessBits grant);

// The server side of one connection, run on the session's own thread until it ends: the
// handshake, then the request loop. `slot` (may be null) learns when the peer is proven.
void peer_session_handshake(const std::shared_ptr<PeerServices>& services, UniqueFd socket,
                            IpAddress peer_ip, SessionSlot* slot = nullptr);

}  // namespace veldrune
