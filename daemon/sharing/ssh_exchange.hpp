// The SSH key exchange between two computers with SSH sharing on: one "ssh" request and its
// answer over an authenticated peer session, each carrying the sender's login user, public
// key, SSH host keys, SSH port and system. Each side checks what it received, stores it as an
// SshPeer and rewrites its managed SSH files.
//
// A computer learns its own host keys from its SSH server's public key files, or else by
// starting an SSH key exchange with its own server on 127.0.0.1 and reading the host key the
// server presents (it never logs in).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net.hpp"
#include "core/peers/peer_services.hpp"
#include "core/peers/wire.hpp"
#include "daemon/sharing/ssh_sharing.hpp"

namespace veldrune {

// Opens an authenticated peer session to the computer with that node id at that address
// (its services port), with a 5-second connection limit. The engine supplies it: it holds
// the identity and knows the computer's key.
using SshSessionOpener = std::function<std::expected<std::unique_ptr<PeerSession>, std::string>(
    const std::string& node_id, const SocketAddress& address)>;

// The "ssh" message describing this computer; may run ssh-keygen and probe the SSH server.
WireMessage ssh_hello(SshSharing& sharing);

// Checks a computer's "ssh" message and stores it under its node id, then saves ssh.json.
// The error is "invalid public key", "invalid user name" or "ssh off".
std::optional<std::string> accept_ssh_info(SshSharing& sharing, const std::string& node_id,
                                           const IpAddress& address, const WireMessage& message);

// The server side of "ssh" requests; answers "ssh off" once the service is gone.
IoResult<> handle_ssh_request(const std::weak_ptr<SshSharing>& sharing, PeerSession& session,
                              const WireMessage& request);
// Registers handle_ssh_request as "ssh" with the access bit Tools.
void register_ssh_handler(PeerServices& services, std::weak_ptr<SshSharing> sharing);

// The client side, run on a thread of its own after the caller marked the node id as in
// progress and recorded the attempt: exchanges keys with the computer, records the outcome
// (its record, or its problem text), rewrites the SSH files, tells on_change and finally
// removes the node id from the in-progress set.
void ssh_peer_exchange(const std::string& node_id, const std::string& machine_name,
                       const SocketAddress& address, const std::shared_ptr<SshSharing>& sharing,
                       const SshSessionOpener& open_session);

// This computer's SSH host keys: the server's ssh_host_*_key.pub files, else (while the SSH
// server answers) the keys a probe finds, kept for 30 minutes.
std::vector<std::string> own_host_keys(SshSharing& sharing);

// The host key of that type (e.g. "ssh-ed25519", "rsa-sha2-512") that the SSH server on
// 127.0.0.1 at the port presents, or none.
std::optional<std::string> probe_host_key(std::uint16_t port, std::string_view host_key_type);

// A login user name a peer may send: 1 to 64 bytes, not ending in a space, starting with a
// letter, digit, "." or "_", then those, "-" or spaces.
bool is_valid_ssh_user(std::string_view user);

}  // namespace veldrune
