// The side of a peer session that connects: proves this computer's key, checks that the
// computer answering is the expected one with the expected key, learns the access it grants,
// then sends requests and reads replies. Nothing here logs; callers decide what to show.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/net.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_services.hpp"
#include "core/peers/wire.hpp"
#include "core/unique_fd.hpp"

namespace veldrune {

inline constexpr std::chrono::milliseconds kClientHandshakeTimeout{15000};

// Opens and authenticates a session. An empty expected key accepts any key the computer
// proves (read it from the session). Errors are whole texts: "refusing non-LAN address {}",
// "connection timed out", the refusal text of the server ("refused" when it gave none),
// "unexpected peer", "the computer answering has a different identity key", "the computer
// answering could not prove its identity", "unexpected reply", or the operating system's
// or decoder's text. The socket keeps `handshake_timeout` for reads and writes afterwards.
std::expected<std::unique_ptr<PeerSession>, std::string> open_peer_session(
    const IpAddress& peer_ip, std::uint16_t port, const Identity& identity,
    std::string_view own_node_id, std::string_view expected_node_id, std::string_view expected_key,
    std::chrono::milliseconds connect_timeout,
    const std::optional<std::string>& requested_access = std::nullopt,
    std::chrono::milliseconds handshake_timeout = kClientHandshakeTimeout);

// The handshake of open_peer_session over a socket the caller connected itself (from an address
// of its choosing). `proven` (may be null) becomes true once the computer answering proved the
// expected identity, whatever it then grants.
std::expected<std::unique_ptr<PeerSession>, std::string> handshake_over(
    UniqueFd socket, const IpAddress& peer_ip, const Identity& identity,
    std::string_view own_node_id, std::string_view expected_node_id, std::string_view expected_key,
    const std::optional<std::string>& requested_access,
    std::chrono::milliseconds handshake_timeout = kClientHandshakeTimeout, bool* proven = nullptr);

// Whether the computer answering at the address proves, in a session handshake, that it is the
// expected node id with the expected key, whatever access it then grants; `timeout` bounds the
// connection and the handshake. The session is closed again. Errors as open_peer_session.
std::expected<void, std::string> prove_peer_identity(const IpAddress& peer_ip, std::uint16_t port,
                                                     const Identity& identity,
                                                     std::string_view own_node_id,
                                                     std::string_view expected_node_id,
                                                     std::string_view expected_key,
                                                     std::chrono::milliseconds timeout);

// Why a request to another computer got no reply to use: `refused` when the computer answered
// "err" (the session stays usable), else the session failed; `closed` when it failed because
// the other side had closed it (the stream ended or was reset before any reply came).
struct RequestFailure {
  std::string text;
  bool refused = false;
  bool closed = false;
};

// As peer_request, telling a refusal and a session the other side had closed from the rest.
std::expected<WireMessage, RequestFailure> peer_exchange(
    PeerSession& session, const WireMessage& request, std::chrono::milliseconds timeout,
    std::string_view refused = "request refused");

// The reply to a request whose frame went out already, all but `unsent` (its last bytes,
// written first); otherwise as peer_exchange.
std::expected<WireMessage, RequestFailure> peer_reply(PeerSession& session,
                                                      std::span<const std::uint8_t> unsent,
                                                      std::chrono::milliseconds timeout,
                                                      std::string_view refused = "request refused");

// Sends one request and reads one reply, with both socket time-outs set to `timeout` (zero:
// none). An "err" reply fails with its text, or `refused` when it carries none; the session
// stays usable.
std::expected<WireMessage, std::string> peer_request(PeerSession& session,
                                                     const WireMessage& request,
                                                     std::chrono::milliseconds timeout,
                                                     std::string_view refused = "request refused");

// A client session as a core service uses it. Owns the session; destroying it says bye.
class ServiceRemote {
 public:
  explicit ServiceRemote(std::unique_ptr<PeerSession> session) : session_(std::move(session)) {}

  // As peer_request, with the typed view, telling a refusal from a failed session.
  std::expected<ServiceMessage, RequestFailure> request(const ServiceMessage& message,
                                                        std::chrono::milliseconds timeout);
  // Sends a request without waiting for its reply, so that several can be under way; the
  // server answers them one after another, and reply() reads the answers in that order.
  // Only requests with small replies may be sent ahead of their readers, or the two sides
  // could wait on each other's full buffers.
  IoResult<> post(const ServiceMessage& message);
  // The next reply, as request() reads it; `timeout` bounds the wait for it.
  std::expected<ServiceMessage, RequestFailure> reply(std::chrono::milliseconds timeout);
  // One read of unframed bytes (buffered bytes first); 0 when the stream has ended.
  std::expected<std::size_t, std::string> read_raw(std::span<std::uint8_t> out);

  PeerSession& session() { return *session_; }

 private:
  std::unique_ptr<PeerSession> session_;
};

}  // namespace veldrune
