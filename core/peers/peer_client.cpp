#include "core/peers/peer_client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace veldrune {

namespace {

constexpr std::string_view kBlockedNetworkText =
    "macOS is blocking connections to this network. Allow Veldrune in System Settings > "
    "Privacy & Security > Local Network.";

// The error of an "err" reply: its text, or `fallback` when it carries none (or an empty one).
std::string refusal(const WireMessage& reply, std::string_view fallback) {
  return reply.err && !reply.err->empty() ? *reply.err : std::string(fallback);
}

using Opened = std::expected<std::unique_ptr<PeerSession>, std::string>;

// Steps from the hello on. A failure returns with the session still open; the caller's
// destruction of the session shuts the socket down. `proven` becomes true once the computer
// answering has proven the expected identity, whatever it then grants.
Opened client_handshake(std::unique_ptr<PeerSession> session, const Identity& identity,
                        std::string_view own_id, std::string_view expected_id,
                        std::string_view expected_key,
                        const std::optional<std::string>& requested_access, bool* proven) {
  WireMessage hello = WireMessage::create("hello");
  hello.id = std::string(own_id);
  const std::string client_nonce = new_nonce();
  hello.nonce = client_nonce;
  hello.access = requested_access;
  hello.key = public_key_text(identity);
  if (auto sent = session->send(hello); !sent) return std::unexpected(sent.error().text);

  auto challenge = session->receive();
  if (!challenge) return std::unexpected(challenge.error().text);
  if (challenge->t == "err") return std::unexpected(refusal(*challenge, "refused"));
  if (challenge->t != "challenge" || !challenge->id ||
      !eq_ignore_case(*challenge->id, expected_id)) {
    return std::unexpected("unexpected peer");
  }
  if (!expected_key.empty() && (!challenge->key || !constant_time_equal(as_bytes(*challenge->key),
                                                                        as_bytes(expected_key)))) {
    return std::unexpected("the computer answering has a different identity key");
  }
  const std::string& peer_id = *challenge->id;
  if (!challenge->nonce || challenge->nonce->empty() || !challenge->key ||
      !verify_signature(*challenge->key, server_proof_text(client_nonce, own_id, peer_id),
                        challenge->sig.value_or(""))) {
    return std::unexpected("the computer answering could not prove its identity");
  }
  if (proven) *proven = true;

  WireMessage auth = WireMessage::create("auth");
  auth.sig = sign_message(identity, client_proof_text(*challenge->nonce, peer_id, own_id));
  if (auto sent = session->send(auth); !sent) return std::unexpected(sent.error().text);

  auto ready = session->receive();
  if (!ready) return std::unexpected(ready.error().text);
  if (ready->t == "err") return std::unexpected(refusal(*ready, "refused"));
  if (ready->t != "ready") return std::unexpected("unexpected reply");
  session->establish(peer_id, *challenge->key, parse_access_text(ready->access));
  return session;
}

Opened open_session(const IpAddress& peer_ip, std::uint16_t port, const Identity& identity,
                    std::string_view own_node_id, std::string_view expected_node_id,
                    std::string_view expected_key, std::chrono::milliseconds connect_timeout,
                    const std::optional<std::string>& requested_access,
                    std::chrono::milliseconds handshake_timeout, bool* proven) {
  const IpAddress ip = peer_ip.canonical();
  if (!is_lan_address(ip)) {
    return std::unexpected(fmt::format("refusing non-LAN address {}", ip.to_string()));
  }
  auto socket = connect_tcp({ip, port}, connect_timeout);
  if (!socket) {
    switch (socket.error().failure) {
      case ConnectFailure::timed_out:
        return std::unexpected("connection timed out");
      case ConnectFailure::unreachable:
        return std::unexpected(std::string(kBlockedNetworkText));
      case ConnectFailure::other:
        break;
    }
    return std::unexpected(socket.error().text);
  }
  return handshake_over(std::move(*socket), ip, identity, own_node_id, expected_node_id,
                        expected_key, requested_access, handshake_timeout, proven);
}

}  // namespace

Opened handshake_over(UniqueFd socket, const IpAddress& peer_ip, const Identity& identity,
                      std::string_view own_node_id, std::string_view expected_node_id,
                      std::string_view expected_key,
                      const std::optional<std::string>& requested_access,
                      std::chrono::milliseconds handshake_timeout, bool* proven) {
  if (!set_no_delay(socket.get()) || !set_socket_timeouts(socket.get(), handshake_timeout)) {
    return std::unexpected(IoError::from_errno(errno).text);
  }
  auto session = PeerSession::over_socket(std::move(socket), peer_ip.canonical(), true);
  if (!session) return std::unexpected(session.error().text);
  // However slowly the other side answers, the handshake ends by then.
  (*session)->set_deadline(std::chrono::steady_clock::now() + handshake_timeout);
  auto opened = client_handshake(std::move(*session), identity, own_node_id, expected_node_id,
                                 expected_key, requested_access, proven);
  if (opened) (*opened)->set_deadline(std::nullopt);
  // On failure the session is gone already: shut down without a bye, since it was never
  // established.
  return opened;
}

std::expected<std::unique_ptr<PeerSession>, std::string> open_peer_session(
    const IpAddress& peer_ip, std::uint16_t port, const Identity& identity,
    std::string_view own_node_id, std::string_view expected_node_id, std::string_view expected_key,
    std::chrono::milliseconds connect_timeout, const std::optional<std::string>& requested_access,
    std::chrono::milliseconds handshake_timeout) {
  return open_session(peer_ip, port, identity, own_node_id, expected_node_id, expected_key,
                      connect_timeout, requested_access, handshake_timeout, nullptr);
}

std::expected<void, std::string> prove_peer_identity(const IpAddress& peer_ip, std::uint16_t port,
                                                     const Identity& identity,
                                                     std::string_view own_node_id,
                                                     std::string_view expected_node_id,
                                                     std::string_view expected_key,
                                                     std::chrono::milliseconds timeout) {
  if (expected_key.empty()) return std::unexpected("no identity key to check");
  bool proven = false;
  auto opened = open_session(peer_ip, port, identity, own_node_id, expected_node_id, expected_key,
                             timeout, std::nullopt, timeout, &proven);
  if (proven) return {};
  return std::unexpected(opened ? std::string("unexpected reply") : std::move(opened.error()));
}

namespace {

RequestFailure failure_of(const IoError& error) {
  const bool closed =
      error.kind == IoErrorKind::unexpected_eof || error.kind == IoErrorKind::connection_reset;
  return RequestFailure{error.text, false, closed};
}

// Puts the request out with `send` and reads one reply, decoded by `decode` unless it is a
// refusal.
template <class Reply, class Send, class Decode>
std::expected<Reply, RequestFailure> exchange(PeerSession& session, Send send,
                                              std::chrono::milliseconds timeout,
                                              std::string_view refused, Decode decode) {
  session.set_timeouts(timeout);
  // The time-out bounds the whole exchange, not each read of a reply that trickles in.
  if (timeout.count() > 0) session.set_deadline(std::chrono::steady_clock::now() + timeout);
  auto reply = [&]() -> std::expected<Reply, RequestFailure> {
    if (IoResult<> sent = send(); !sent) return std::unexpected(failure_of(sent.error()));
    auto frame = session.receive_text();
    if (!frame) return std::unexpected(failure_of(frame.error()));
    if (frame_kind(*frame) == "err") {
      auto err = decode_frame(std::move(*frame));
      if (!err) return std::unexpected(failure_of(err.error()));
      return std::unexpected(RequestFailure{refusal(*err, refused), true});
    }
    auto decoded = decode(std::move(*frame));
    if (!decoded) return std::unexpected(failure_of(decoded.error()));
    return std::move(*decoded);
  }();
  session.set_deadline(std::nullopt);
  return reply;
}

}  // namespace

std::expected<WireMessage, RequestFailure> peer_exchange(PeerSession& session,
                                                         const WireMessage& request,
                                                         std::chrono::milliseconds timeout,
                                                         std::string_view refused) {
  return exchange<WireMessage>(
      session, [&] { return session.send(request); }, timeout, refused, decode_frame);
}

std::expected<WireMessage, RequestFailure> peer_reply(PeerSession& session,
                                                      std::span<const std::uint8_t> unsent,
                                                      std::chrono::milliseconds timeout,
                                                      std::string_view refused) {
  return exchange<WireMessage>(
      session,
      [&]() -> IoResult<> {
        if (unsent.empty()) return {};
        if (auto written = session.write_raw(unsent); !written) return written;
        return session.flush();
      },
      timeout, refused, decode_frame);
}

std::expected<WireMessage, std::string> peer_request(PeerSession& session,
                                                     const WireMessage& request,
                                                     std::chrono::milliseconds timeout,
                                                     std::string_view refused) {
  auto reply = peer_exchange(session, request, timeout, refused);
  if (!reply) return std::unexpected(std::move(reply.error().text));
  return std::move(*reply);
}

std::expected<ServiceMessage, RequestFailure> ServiceRemote::request(
    const ServiceMessage& message, std::chrono::milliseconds timeout) {
  auto wire = to_wire_message(message);
  if (!wire) return std::unexpected(RequestFailure{wire.error().text});
  // A folder index in the reply goes straight into its entries, as the server reads requests.
  return exchange<ServiceMessage>(
      *session_, [&] { return session_->send(*wire); }, timeout, "request refused",
      decode_service_frame);
}

IoResult<> ServiceRemote::post(const ServiceMessage& message) {
  auto wire = to_wire_message(message);
  if (!wire) return std::unexpected(wire.error());
  return session_->send(*wire);
}

std::expected<ServiceMessage, RequestFailure> ServiceRemote::reply(
    std::chrono::milliseconds timeout) {
  return exchange<ServiceMessage>(
      *session_, [] { return IoResult<>{}; }, timeout, "request refused", decode_service_frame);
}

std::expected<std::size_t, std::string> ServiceRemote::read_raw(std::span<std::uint8_t> out) {
  auto n = session_->read_raw(out);
  if (!n) return std::unexpected(n.error().text);
  return *n;
}

}  // namespace veldrune
