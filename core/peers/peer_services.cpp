#include "core/peers/peer_services.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <exception>
#include <system_error>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/input/hop_marks.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "core/threads.hpp"
#include "core/utf8.hpp"

namespace veldrune {

using std::chrono::milliseconds;

// ---- access ----

namespace {

constexpr std::array<std::pair<AccessBits, std::string_view>, 6> kAccessNames = {{
    {kAccessMonitorCheck, "MonitorCheck"},
    {kAccessTools, "Tools"},
    {kAccessDesk, "Desk"},
    {kAccessLayout, "Layout"},
    {kAccessLayoutOffer, "LayoutOffer"},
    {kAccessClipboard, "Clipboard"},
}};

bool eq_ascii_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string access_text(AccessBits access) {
  if (access >= 32) return std::to_string(access);
  std::string text;
  for (auto [bit, name] : kAccessNames) {
    if ((access & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

AccessBits parse_access_text(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return 0;
  std::string_view trimmed = trim_view(*text);
  if (all_digits(trimmed)) {
    if (auto n = parse_decimal<std::uint8_t>(trimmed)) return *n;
  }
  AccessBits access = 0;
  for (std::string_view piece : split_at(trimmed, ',')) {
    piece = trim_view(piece);
    if (eq_ascii_ignore_case(piece, "None")) continue;
    bool known = false;
    for (auto [bit, name] : kAccessNames) {
      if (eq_ascii_ignore_case(piece, name)) {
        access |= bit;
        known = true;
      }
    }
    if (!known) return 0;
  }
  return access;
}

// ---- handshake texts ----

std::string server_proof_text(std::string_view client_nonce, std::string_view client_id,
                              std::string_view server_id) {
  return fmt::format("{}|server|{}|{}|{}", kPeerProofTag, client_nonce, client_id, server_id);
}

std::string client_proof_text(std::string_view server_nonce, std::string_view server_id,
                              std::string_view client_id) {
  return fmt::format("{}|client|{}|{}|{}", kPeerProofTag, server_nonce, server_id, client_id);
}

// ---- one session ----

namespace {

std::atomic<std::uint64_t> g_session_counter{0};

UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

}  // namespace

std::expected<std::unique_ptr<PeerSession>, IoError> PeerSession::over_socket(UniqueFd socket,
                                                                              IpAddress peer_ip,
                                                                              bool client) {
  UniqueFd read_fd = duplicate(socket.get());
  if (!read_fd) return std::unexpected(IoError::from_errno(errno));
  UniqueFd write_fd = duplicate(socket.get());
  if (!write_fd) return std::unexpected(IoError::from_errno(errno));
  return std::unique_ptr<PeerSession>(
      new PeerSession(std::move(socket), peer_ip.canonical(), client, std::move(read_fd),
                      std::move(write_fd), std::make_shared<StreamDeadline>()));
}

PeerSession::PeerSession(UniqueFd socket, IpAddress peer_ip, bool client, UniqueFd read_fd,
                         UniqueFd write_fd, std::shared_ptr<StreamDeadline> deadline)
    : deadline_(std::move(deadline)),
      writer_(std::make_unique<SocketWriter>(std::move(write_fd), deadline_), kSessionBufferSize),
      reader_(std::make_unique<SocketReader>(std::move(read_fd), deadline_), kSessionBufferSize),
      socket_(std::move(socket)),
      peer_ip_(peer_ip),
      client_(client) {}

PeerSession::~PeerSession() {
  say_bye();
  release_large_frame_memory();
}

void PeerSession::establish(std::string peer_id, std::string peer_key, AccessBits access) {
  peer_id_ = std::move(peer_id);
  peer_key_ = std::move(peer_key);
  access_ = access;
  number_ = g_session_counter.fetch_add(1) + 1;
  // A computer that may see nothing of this one has nothing large to send it either.
  if (client_ || (access & kAcceptedAccess) != 0) limits_ = FrameLimits{};
  limits_.budget = &large_frame_budget();
}

void PeerSession::limit_frames(std::uint32_t max_length) {
  limits_.max_length = std::min(limits_.max_length, max_length);
}

void PeerSession::set_deadline(std::optional<std::chrono::steady_clock::time_point> at) {
  deadline_->at = at;
}

IoResult<> PeerSession::send(const WireMessage& message) { return write_frame(writer_, message); }

IoResult<WireMessage> PeerSession::receive() { return read_frame(reader_, limits_); }

IoResult<FrameText> PeerSession::receive_text() { return read_frame_text(reader_, limits_); }

IoResult<> PeerSession::write_raw(std::span<const std::uint8_t> bytes) {
  return writer_.write_all(bytes);
}

IoResult<> PeerSession::flush() { return writer_.flush(); }

IoResult<std::size_t> PeerSession::send_without_waiting(std::span<const std::uint8_t> bytes) {
  for (;;) {
    ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<std::size_t> PeerSession::read_raw(std::span<std::uint8_t> out) {
  return reader_.read_some(out);
}

bool PeerSession::set_timeouts(milliseconds timeout) {
  // Requests in a row set the same time-outs: the socket keeps them.
  if (timeouts_ == timeout) return true;
  timeouts_.reset();
  if (!set_socket_timeouts(socket_.get(), timeout)) return false;
  timeouts_ = timeout;
  return true;
}

bool PeerSession::set_read_timeout(milliseconds timeout) {
  timeouts_.reset();
  return veldrune::set_read_timeout(socket_.get(), timeout);
}

void PeerSession::say_bye() {
  if (shut_down_) return;
  // Only a session handed to its user says bye; a failed handshake just shuts down.
  if (client_ && is_established()) (void)send(WireMessage::create("bye"));
  shut_down_ = true;
  ::shutdown(socket_.get(), SHUT_RDWR);
}

void PeerSession::close_without_bye() {
  if (shut_down_) return;
  shut_down_ = true;
  ::shutdown(socket_.get(), SHUT_RDWR);
}

// ---- service handlers ----

namespace {

class SessionServiceConnection final : public ServiceConnection {
 public:
  explicit SessionServiceConnection(PeerSession& session) : session_(session) {}
  std::string peer_id() const override { return session_.peer_id(); }
  IpAddress peer_address() const override { return session_.peer_address(); }
  std::uint64_t session_number() const override { return session_.session_number(); }
  IoResult<> send(const ServiceMessage& message) override {
    auto wire = to_wire_message(message);
    if (!wire) return std::unexpected(std::move(wire.error()));
    return session_.send(*wire);
  }
  IoResult<> write_raw(std::span<const std::uint8_t> bytes) override {
    return session_.write_raw(bytes);
  }
  IoResult<> flush() override { return session_.flush(); }
  void set_timeouts(milliseconds timeout) override { (void)session_.set_timeouts(timeout); }

 private:
  PeerSession& session_;
};

// What service_handler makes, known to the server by its type.
struct ServiceAdapter {
  ServiceHandler handler;

  IoResult<> operator()(PeerSession& session, const WireMessage& request) const {
    auto typed = to_service_message(request);
    if (!typed) return std::unexpected(std::move(typed.error()));
    return serve(session, *typed);
  }
  IoResult<> serve(PeerSession& session, const ServiceMessage& request) const {
    SessionServiceConnection connection(session);
    return handler(connection, request);
  }
};

}  // namespace

PeerHandler service_handler(ServiceHandler handler) { return ServiceAdapter{std::move(handler)}; }

// ---- the peer services ----

std::shared_ptr<PeerServices> PeerServices::create(std::string node_id,
                                                   std::shared_ptr<const Identity> identity,
                                                   PeerAtAddress peer_at_address,
                                                   GrantPeerAccess grant_peer_access, LogSink log,
                                                   Options options) {
  return std::shared_ptr<PeerServices>(
      new PeerServices(std::move(node_id), std::move(identity), std::move(peer_at_address),
                       std::move(grant_peer_access), std::move(log), options));
}

PeerServices::PeerServices(std::string node_id, std::shared_ptr<const Identity> identity,
                           PeerAtAddress peer_at_address, GrantPeerAccess grant_peer_access,
                           LogSink log, Options options)
    : node_id_(std::move(node_id)),
      identity_(std::move(identity)),
      peer_at_address_(std::move(peer_at_address)),
      grant_peer_access_(std::move(grant_peer_access)),
      log_(std::move(log)),
      options_(options),
      book_(std::make_shared<SessionBook>(options.limits)) {}

PeerServices::~PeerServices() {
  // The accept thread holds a reference until it ends, so it is gone by now; a handle left
  // here belongs to a thread that already returned.
  if (accept_thread_ && accept_thread_->joinable()) {
    if (accept_thread_->get_id() == std::this_thread::get_id()) {
      accept_thread_->detach();
    } else {
      accept_thread_->join();
    }
  }
}

bool PeerServices::peer_at_address(const IpAddress& ip, const std::optional<std::string>& node_id,
                                   const std::optional<std::string>& key) const {
  return peer_at_address_ && peer_at_address_(ip, node_id, key);
}

AccessBits PeerServices::grant_peer_access(const std::string& node_id, const std::string& key,
                                           const IpAddress& ip) const {
  return grant_peer_access_ ? grant_peer_access_(node_id, key, ip) : AccessBits{0};
}

void PeerServices::register_handler(std::string name, AccessBits required, PeerHandler handler) {
  auto shared = std::make_shared<const PeerHandler>(std::move(handler));
  std::lock_guard lock(handlers_lock_);
  handlers_[std::move(name)] = Lookup{required, std::move(shared)};
}

void PeerServices::register_all(std::vector<HandlerRegistration> handlers) {
  for (HandlerRegistration& entry : handlers) {
    register_handler(std::move(entry.name), entry.required, std::move(entry.handler));
  }
}

std::optional<PeerServices::Lookup> PeerServices::find_handler(const std::string& name) const {
  std::lock_guard lock(handlers_lock_);
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

void PeerServices::on_session_closed(SessionClosedCallback callback) {
  auto shared = std::make_shared<const SessionClosedCallback>(std::move(callback));
  std::lock_guard lock(closed_callbacks_lock_);
  closed_callbacks_.push_back(std::move(shared));
}

void PeerServices::session_closed(PeerSession& session) const {
  std::vector<std::shared_ptr<const SessionClosedCallback>> callbacks;
  {
    std::lock_guard lock(closed_callbacks_lock_);
    callbacks = closed_callbacks_;
  }
  for (const auto& callback : callbacks) (*callback)(session);
}

void PeerServices::log(const std::string& text) const {
  if (log_) log_(text);
}

// ---- session slots ----

std::optional<SessionBook::Pool> SessionBook::reserve(const IpAddress& ip, bool trusted) {
  std::lock_guard lock(lock_);
  AtAddress& at = addresses_[ip];
  std::optional<Pool> pool;
  if (at.sessions < limits_.max_per_address &&
      at.unauthenticated < limits_.max_unauthenticated_per_address) {
    if (shared_ < limits_.max_sessions) {
      pool = Pool::shared;
      ++shared_;
    } else if (trusted && reserved_ < limits_.trusted_reserve) {
      pool = Pool::reserve;
      ++reserved_;
    }
  }
  if (!pool) {
    if (at.sessions == 0) addresses_.erase(ip);
    return std::nullopt;
  }
  ++at.sessions;
  ++at.unauthenticated;
  return pool;
}

void SessionBook::authenticated(const IpAddress& ip) {
  std::lock_guard lock(lock_);
  auto it = addresses_.find(ip);
  if (it != addresses_.end() && it->second.unauthenticated > 0) --it->second.unauthenticated;
}

void SessionBook::release(const IpAddress& ip, Pool pool, bool unauthenticated) {
  {
    std::lock_guard lock(lock_);
    --(pool == Pool::shared ? shared_ : reserved_);
    auto it = addresses_.find(ip);
    if (it != addresses_.end()) {
      if (unauthenticated && it->second.unauthenticated > 0) --it->second.unauthenticated;
      if (--it->second.sessions == 0) addresses_.erase(it);
    }
  }
  changed_.notify_all();
}

std::size_t SessionBook::count() const {
  std::lock_guard lock(lock_);
  return shared_ + reserved_;
}

bool SessionBook::wait_for_none(milliseconds timeout) const {
  std::unique_lock lock(lock_);
  return changed_.wait_for(lock, timeout, [this] { return shared_ + reserved_ == 0; });
}

void SessionSlot::authenticated() {
  if (!unauthenticated_) return;
  unauthenticated_ = false;
  book_->authenticated(ip_);
}

std::unique_ptr<SessionSlot> PeerServices::reserve_session(const IpAddress& ip) {
  const bool trusted = options_.trusted_at && options_.trusted_at(ip);
  auto pool = book_->reserve(ip, trusted);
  if (!pool) return nullptr;
  return std::make_unique<SessionSlot>(book_, ip, *pool);
}

std::size_t PeerServices::session_count() const { return book_->count(); }

bool PeerServices::wait_for_no_sessions(milliseconds timeout) const {
  return book_->wait_for_none(timeout);
}

// ---- the server's half of the handshake ----

namespace {

constexpr std::size_t kMaxHelloField = 64;  // UTF-16 code units of `id` and `nonce`

bool hello_well_formed(const WireMessage& hello) {
  if (hello.t != "hello") return false;
  if (!hello.id || is_blank(*hello.id) || utf16_len(*hello.id) > kMaxHelloField) return false;
  if (!hello.key || !is_valid_public_key(*hello.key)) return false;
  return hello.nonce && !hello.nonce->empty() && utf16_len(*hello.nonce) <= kMaxHelloField;
}

}  // namespace

IoResult<std::expected<ProvenPeer, HandshakeRefusal>> prove_to_peer(
    PeerSession& session, const Identity& identity, std::string_view own_id, milliseconds timeout,
    const std::function<bool(const WireMessage& hello)>& admit) {
  using Proved = std::expected<ProvenPeer, HandshakeRefusal>;
  session.set_timeouts(timeout);
  // One deadline for the whole handshake: a peer that trickles its bytes cannot hold a slot.
  session.set_deadline(std::chrono::steady_clock::now() + timeout);

  auto hello = session.receive();
  if (!hello) return std::unexpected(std::move(hello.error()));
  if (!hello_well_formed(*hello) || !admit(*hello)) {
    (void)session.send(WireMessage::error("unknown computer"));
    return Proved(std::unexpect,
                  HandshakeRefusal{HandshakeRefusal::unknown_computer, hello->id.value_or("")});
  }
  const std::string& client_id = *hello->id;

  WireMessage challenge = WireMessage::create("challenge");
  challenge.id = std::string(own_id);
  std::string server_nonce = new_nonce();
  challenge.nonce = server_nonce;
  challenge.sig = sign_message(identity, server_proof_text(*hello->nonce, client_id, own_id));
  challenge.key = public_key_text(identity);
  if (auto sent = session.send(challenge); !sent) return std::unexpected(std::move(sent.error()));

  auto auth = session.receive();
  if (!auth) return std::unexpected(std::move(auth.error()));
  if (auth->t != "auth" ||
      !verify_signature(*hello->key, client_proof_text(server_nonce, own_id, client_id),
                        auth->sig.value_or(""))) {
    (void)session.send(WireMessage::error("identity proof failed"));
    return Proved(std::unexpect, HandshakeRefusal{HandshakeRefusal::proof_failed, client_id});
  }
  return Proved(ProvenPeer{client_id, *hello->key, hello->access});
}

IoResult<> grant_session(PeerSession& session, const ProvenPeer& peer, AccessBits grant) {
  WireMessage ready = WireMessage::create("ready");
  ready.access = access_text(grant);
  if (auto sent = session.send(ready); !sent) return sent;
  session.set_deadline(std::nullopt);
  session.establish(peer.id, peer.key, grant);
  return {};
}

// ---- the server side of a session ----

namespace {

// How a session ended: nothing to report, or an error.
using SessionEnd = IoResult<>;

// Hello, challenge, auth and ready. Returns false when the session must end (the refusal has
// been sent and logged).
IoResult<bool> server_handshake(PeerServices& services, PeerSession& session, SessionSlot* slot) {
  const std::string ip_text = session.peer_address().to_string();
  auto proven =
      prove_to_peer(session, services.identity(), services.node_id(),
                    services.options().timeouts.handshake, [&](const WireMessage& hello) {
                      return services.peer_at_address(session.peer_address(), hello.id, hello.key);
                    });
  if (!proven) return std::unexpected(std::move(proven.error()));
  if (!*proven) {
    const HandshakeRefusal& refusal = proven->error();
    services.log_peer_caused(
        refusal.kind == HandshakeRefusal::unknown_computer
            ? fmt::format("[PeerServices] refused {}: '{}' is not a computer discovery knows at "
                          "that address with that key",
                          ip_text, loggable_text(refusal.hello_id))
            : fmt::format("[PeerServices] refused {}: '{}' could not prove its identity key",
                          ip_text, loggable_text(refusal.hello_id)));
    return false;
  }
  const ProvenPeer& peer = **proven;

  AccessBits grant = services.grant_peer_access(peer.id, peer.key, session.peer_address());
  bool asked_for_offer = false;
  if (peer.access == "Desk") {
    grant |= kAccessDesk;
    asked_for_offer = true;
  } else if (peer.access == "Layout") {
    grant |= kAccessLayoutOffer;
    asked_for_offer = true;
  }
  if (grant == 0 && !asked_for_offer) {
    (void)session.send(WireMessage::error("not allowed"));
    return false;
  }
  // Proven: from here the peer no longer counts as an unknown one at its address.
  if (slot) slot->authenticated();
  if (auto ready = grant_session(session, peer, grant); !ready) {
    return std::unexpected(std::move(ready.error()));
  }
  return true;
}

// What the session may do now: what this computer grants the proven peer at this moment, and the
// offer access it asked for in its hello. A session stays open for minutes, kept for crossings
// among them, while the user gives or takes away access: a computer placed in the layout after
// the session opened may cross over it, and one taken out may not.
AccessBits current_access(const PeerServices& services, const PeerSession& session) {
  constexpr AccessBits kAsked = kAccessDesk | kAccessLayoutOffer;
  const AccessBits now =
      services.grant_peer_access(session.peer_id(), session.peer_key(), session.peer_address());
  return now | (session.access() & kAsked);
}

// Requests until "bye", a read failure or a handler error.
SessionEnd serve_requests(PeerServices& services, PeerSession& session) {
  const PeerTimeouts& timeouts = services.options().timeouts;
  for (;;) {
    session.set_read_timeout(timeouts.idle);
    auto frame = session.receive_text();
    if (!frame) return std::unexpected(std::move(frame.error()));
    hop_marks::mark(hop_marks::Hop::kRequestRead);
    // A request that a service may answer is decoded straight into its typed form: a folder
    // index of many MiB then never exists as a value of the whole text.
    const std::optional<std::string> kind = frame_kind(*frame);
    auto found = kind ? services.find_handler(*kind) : std::nullopt;
    // Checked per request: access taken away while the session stays open ends here.
    const AccessBits access = current_access(services, session);
    const auto* service = found && (found->required & ~access) == 0
                              ? found->handler->target<ServiceAdapter>()
                              : nullptr;
    IoResult<> outcome;
    if (service != nullptr) {
      auto request = decode_service_frame(std::move(*frame));
      if (!request) return std::unexpected(std::move(request.error()));
      session.set_timeouts(timeouts.request);
      outcome = service->serve(session, *request);
    } else {
      auto request = decode_frame(std::move(*frame));
      if (!request) return std::unexpected(std::move(request.error()));
      if (request->t == "bye") return {};
      session.set_timeouts(timeouts.request);
      found = services.find_handler(request->t);
      if (!found) {
        outcome = session.send(WireMessage::error("unknown request"));
      } else if ((found->required & ~access) != 0) {
        outcome = session.send(WireMessage::error("not allowed"));
      } else {
        outcome = (*found->handler)(session, *request);
      }
    }
    hop_marks::mark(hop_marks::Hop::kAnswerWritten);
    release_large_frame_memory();  // the request is gone by now
    if (!outcome) return outcome;
  }
}

void run_server_session(PeerServices& services, UniqueFd socket, IpAddress peer_ip,
                        SessionSlot* slot) {
  set_no_delay(socket.get());
  auto made = PeerSession::over_socket(std::move(socket), peer_ip, false);
  if (!made) return;  // the socket closed with the failed attempt
  PeerSession& session = **made;

  SessionEnd end;
  auto established = server_handshake(services, session, slot);
  if (!established) {
    end = std::unexpected(std::move(established.error()));
  } else if (*established) {
    end = serve_requests(services, session);
  }
  if (!end && end.error().kind == IoErrorKind::other) {
    services.log_peer_caused(fmt::format("[PeerServices] session with {} failed: {}",
                                         session.peer_address().to_string(), end.error().text));
  }
  if (session.is_established()) services.session_closed(session);
  session.say_bye();  // the server sends nothing: shut down, then close with the session
}

}  // namespace

void peer_session_handshake(const std::shared_ptr<PeerServices>& services, UniqueFd socket,
                            IpAddress peer_ip, SessionSlot* slot) {
  try {
    run_server_session(*services, std::move(socket), peer_ip, slot);
  } catch (const std::exception& error) {
    // A throwing handler must not take the engine down with it.
    services->log(fmt::format("[PeerServices] session with {} failed: {}",
                              peer_ip.canonical().to_string(), error.what()));
  }
}

// ---- the listener ----

namespace {

constexpr milliseconds kAcceptErrorPause{200};

}  // namespace

void PeerServices::log_peer_caused(const std::string& text) const {
  if (auto line = peer_lines_.admit(text)) log(*line);
}

std::expected<PeerListener, std::string> PeerServices::listen(std::uint16_t configured_port,
                                                              const LogSink& engine_log) {
  const std::vector<std::uint16_t> candidates = candidate_ports(configured_port);
  std::string last_failure = "no port to try";
  for (std::uint16_t candidate : candidates) {
    auto bound = listen_tcp({IpAddress::v4(0, 0, 0, 0), candidate});
    if (!bound) {
      last_failure = bound.error();
      continue;
    }
    auto [socket, port] = std::move(*bound);
    port_.store(port);
    running_.store(true);
    {
      std::lock_guard lock(wake_lock_);
      listening_fd_ = socket.get();
    }
    try {
      std::lock_guard lock(thread_lock_);
      accept_thread_.emplace([self = shared_from_this(), fd = std::move(socket)]() mutable {
        set_thread_name("veldrune-peer-accept");
        self->accept_loop(std::move(fd));
      });
    } catch (const std::system_error& error) {
      running_.store(false);
      {
        std::lock_guard lock(wake_lock_);
        listening_fd_ = -1;
      }
      last_failure = error.what();
      continue;
    }
    if (port != configured_port && configured_port != 0 && engine_log) {
      engine_log(fmt::format("[PeerServices] TCP {} is in use; listening on {} instead.",
                             configured_port, port));
    }
    log(fmt::format("[PeerServices] Listening on TCP {}.", port));
    return PeerListener(shared_from_this(), port);
  }
  std::string error = fmt::format("ports {} are all in use or refused ({})",
                                  fmt::join(candidates, ", "), last_failure);
  if (engine_log) {
    engine_log(
        fmt::format("[PeerServices] Could not listen: {}. Folder sync, SSH and screen layouts are "
                    "unavailable until Veldrune restarts.",
                    error));
  }
  return std::unexpected(error);
}

void PeerServices::accept_loop(UniqueFd listener) {
  while (running_.load()) accept_one(listener.get());
  // The descriptor closes with `listener`; stop no longer touches it.
  std::lock_guard lock(wake_lock_);
  listening_fd_ = -1;
}

void PeerServices::accept_one(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  UniqueFd connection(
      ::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
  const int error = errno;
  if (!running_.load()) return;  // stopping: the connection closes unanswered
  if (!connection) {
    // A connection reset before it was taken is the peer's doing, not a fault here.
    if (error == EINTR || error == ECONNABORTED) return;
    log_peer_caused(fmt::format("[PeerServices] accept failed: {}", errno_text(error)));
    std::this_thread::sleep_for(kAcceptErrorPause);
    return;
  }
  auto peer = from_sockaddr(address);
  IpAddress ip = peer ? peer->ip.canonical() : IpAddress{};
  if (!peer || !is_lan_address(ip) || !peer_at_address(ip, std::nullopt, std::nullopt)) {
    log_peer_caused(fmt::format(
        "[PeerServices] refused connection from {} (not an Veldrune computer on the local "
        "network)",
        ip.to_string()));
    return;
  }
  start_session(std::move(connection), ip);
}

void PeerServices::start_session(UniqueFd connection, const IpAddress& ip) {
  auto slot = reserve_session(ip);
  if (!slot) {
    log_peer_caused(fmt::format("[PeerServices] refused connection from {} (too many connections)",
                                ip.to_string()));
    return;
  }
  auto work = [self = shared_from_this(), fd = std::move(connection), ip,
               slot = std::move(slot)]() mutable {
    set_thread_name("veldrune-peer-session");
    peer_session_handshake(self, std::move(fd), ip, slot.get());
    // The services go first (this may be the last reference); the slot last, so that a wait
    // for no sessions also waits for this.
    self.reset();
    slot.reset();
  };
  // Shared, so that the work (it owns the connection) fits a copyable std::function.
  auto run = [session = std::make_shared<decltype(work)>(std::move(work))] { (*session)(); };
  if (options_.run_session) {
    (void)options_.run_session(std::move(run));
    return;
  }
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    // The work and with it the connection and the slot are gone: nothing more to do.
  }
}

void PeerServices::stop() {
  if (!running_.exchange(false)) return;
  {
    std::lock_guard lock(wake_lock_);
    if (listening_fd_ >= 0) ::shutdown(listening_fd_, SHUT_RDWR);
  }
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(thread_lock_);
    thread = std::exchange(accept_thread_, std::nullopt);
  }
  if (thread && thread->joinable()) {
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
}

}  // namespace veldrune
