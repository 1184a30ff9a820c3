// Signed broadcast messages: short facts computers tell each other on the discovery port
// (which monitor input a computer is on, who takes the keyboard and mouse focus). The kinds
// that change what a computer does are signed with the sender's identity key and checked
// against the key discovery announced for the sender, within a 30 s window and against a
// memory of the last 512 accepted signatures.
//
// A broadcast reaches a computer once per broadcast address it was sent to, so the same
// message arriving again from the address it was accepted from is an echo, refused without a
// line; the same message from another address is a replay and logged.
//
// A signature covers the message without "sig" and "from_ip", written compactly with every
// object's members in ascending byte order and minimal escaping (signing_text). Both sides
// compute it from the parsed message, so member order and white space in transit do not
// matter. Signed messages carry integers only: how a writer prints other numbers differs
// between systems, which would break the signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/discovery/discovery.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/net.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/trust.hpp"

namespace veldrune {

inline constexpr std::int64_t kMessageWindowMs = 30'000;
inline constexpr std::size_t kReplayMemory = 512;
// Refusals logged per minute at most: a known computer may send 100 datagrams a second, and
// each would otherwise write a line.
inline constexpr std::uint32_t kRefusalLinesPerMinute = 20;

// Every kind beginning with "port_", "focus_claim" and "focus_release".
bool is_signed_message_kind(std::string_view kind);

// This computer's node id and identity key, and the replay memory. One per engine, shared.
class MessageSigner {
 public:
  MessageSigner(std::string node_id, std::shared_ptr<const Identity> identity,
                std::function<std::int64_t()> now_ms = now_unix_ms);
  MessageSigner(const MessageSigner&) = delete;
  MessageSigner& operator=(const MessageSigner&) = delete;

  const std::string& node_id() const { return node_id_; }
  const Identity& identity() const { return *identity_; }
  std::int64_t now_ms() const { return now_ms_(); }

  enum class Seen : std::uint8_t { first, again_from_same_address, again_from_elsewhere };
  // `first` when the signature was not remembered; it is then remembered with the address it
  // came from, the oldest of more than kReplayMemory forgotten.
  Seen remember_signature(const std::string& sig, const IpAddress& from);
  // The refusal lines, kRefusalLinesPerMinute a minute.
  LogLimiter& refusal_lines() { return refusal_lines_; }

 private:
  const std::string node_id_;
  const std::shared_ptr<const Identity> identity_;
  const std::function<std::int64_t()> now_ms_;
  std::mutex replay_lock_;
  struct Remembered {
    std::string sig;
    IpAddress from;
  };
  std::deque<Remembered> replay_;  // guarded by replay_lock_, oldest first
  LogLimiter refusal_lines_;
};

// True when no number in the value is anything but an integer (J::raw counts as another).
bool only_integer_numbers(const J& value);

// The message ready to send. A message that is not an object, has no string
// "message_type" first, or is of an unsigned kind comes back unchanged. Otherwise "from"
// (this computer's node id), "ts" (Unix ms) and "sig" are appended. The message must hold
// integers only (asserted).
J sign_peer_message(const MessageSigner& signer, const J& message);

// The text a signature covers: the message without its top-level "sig" and "from_ip",
// members in ascending byte order, no white space, minimal escaping.
std::string signing_text(const nlohmann::json& message);

// What verify_peer_message reads besides the signer.
struct MessageCheck {
  PeerTables tables;
  std::shared_ptr<TrustStore> trust;  // may be null
  // True when the computer with this node id and key may tell this one such facts: the user
  // accepted it (the engine: on this monitor by the user's word or a passed check). Absent:
  // every signer may speak for itself, none for another computer.
  std::function<bool(std::string_view node_id, std::string_view key)> accepted;
};

// True when a message may be acted on; other kinds than the signed ones pass as true. The
// signer, and so the sender, is named by "from", or for focus kinds without "from" by
// "claimer_node_id" / "releaser_node_id". Refused, in this order: not a JSON object; sender,
// "sig" or integer "ts" missing or mistyped; ts more than 30,000 ms from now; sender not
// discovered; a trusted entry pins another key; the signature does not verify with the
// discovered key; the signer is not accepted; a focus message whose claimer or releaser is
// another computer than the signer, from a signer that is not accepted; the signature was
// accepted before. A refusal logs "[Discovery] Refused a {kind} message from {sender}:
// {reason}" (within kRefusalLinesPerMinute), except an echo: a message accepted before from
// the same address `from`.
bool verify_peer_message(MessageSigner& signer, const MessageCheck& check, std::string_view kind,
                         std::string_view text, const IpAddress& from);

// Signs the message, broadcasts it to every local network and sends the same text to each
// directed peer (when there are any). Send errors are ignored.
void broadcast_message(const MessageSigner& signer, Discovery& discovery,
                       const DirectedPeers* directed, const J& message);

}  // namespace veldrune
