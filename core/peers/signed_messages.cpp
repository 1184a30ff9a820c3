#include "core/peers/signed_messages.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace veldrune {

using Json = nlohmann::json;

bool is_signed_message_kind(std::string_view kind) {
  return kind.starts_with("port_") || kind == "focus_claim" || kind == "focus_release";
}

MessageSigner::MessageSigner(std::string node_id, std::shared_ptr<const Identity> identity,
                             std::function<std::int64_t()> now_ms)
    : node_id_(std::move(node_id)),
      identity_(std::move(identity)),
      now_ms_(now_ms ? std::move(now_ms) : std::function<std::int64_t()>(now_unix_ms)),
      refusal_lines_(kRefusalLinesPerMinute, now_ms_) {}

MessageSigner::Seen MessageSigner::remember_signature(const std::string& sig,
                                                      const IpAddress& from) {
  const IpAddress source = from.canonical();
  std::lock_guard lock(replay_lock_);
  auto found = std::find_if(replay_.begin(), replay_.end(),
                            [&](const Remembered& r) { return r.sig == sig; });
  if (found != replay_.end()) {
    return found->from == source ? Seen::again_from_same_address : Seen::again_from_elsewhere;
  }
  replay_.push_back(Remembered{sig, source});
  if (replay_.size() > kReplayMemory) replay_.pop_front();
  return Seen::first;
}

bool only_integer_numbers(const J& value) {
  switch (value.kind()) {
    case JKind::raw:
      return false;
    case JKind::array:
      return std::all_of(value.items().begin(), value.items().end(),
                         [](const J& item) { return only_integer_numbers(item); });
    case JKind::object:
      return std::all_of(value.members().begin(), value.members().end(),
                         [](const JMember& m) { return only_integer_numbers(m.value); });
    default:
      return true;
  }
}

J sign_peer_message(const MessageSigner& signer, const J& message) {
  const J* type = message.kind() == JKind::object ? message.find("message_type") : nullptr;
  if (type == nullptr || type->kind() != JKind::string || !is_signed_message_kind(type->text())) {
    return message.clone();
  }
  assert(only_integer_numbers(message) && "signed messages carry integers only");
  J out = message.clone();
  // "from" on every signed kind: a computer may claim the focus for another one, and the
  // receiver must know whose key signed the claim.
  out.f("from", signer.node_id());
  out.f("ts", signer.now_ms());
  auto parsed = parse_json(json_to_text(out));
  out.f("sig", parsed ? sign_message(signer.identity(), signing_text(*parsed)) : std::string());
  return out;
}

std::string signing_text(const Json& message) {
  Json copy = message;
  if (copy.is_object()) {
    copy.erase("sig");
    copy.erase("from_ip");
  }
  return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The member that names the computer a focus message is about.
std::string_view subject_member(std::string_view kind) {
  return kind == "focus_claim" ? "claimer_node_id" : "releaser_node_id";
}

// The member that names the signer of a message of this kind.
std::string_view sender_member(const Json& message, std::string_view kind) {
  if (kind.starts_with("port_") || message.contains("from")) return "from";
  return subject_member(kind);
}

std::optional<std::int64_t> integer_member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

struct Refusal {
  std::string sender;
  std::string reason;
  bool quiet = false;  // an echo of an accepted broadcast: nothing worth a line
};

// Why the message may not be acted on, or none; accepting remembers its signature.
std::optional<Refusal> refusal(MessageSigner& signer, const MessageCheck& check,
                               std::string_view kind, std::string_view text,
                               const IpAddress& from) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return Refusal{"", "not a JSON object"};
  const Json& message = *parsed;
  std::string_view sender_key = sender_member(message, kind);
  const std::string* sender = json_string_member(message, sender_key);
  std::string named = sender ? *sender : "";
  const std::string* sig = json_string_member(message, "sig");
  auto ts = integer_member(message, "ts");
  if (sender == nullptr) return Refusal{named, fmt::format("no text \"{}\"", sender_key)};
  if (sig == nullptr) return Refusal{named, "no text \"sig\""};
  if (!ts) return Refusal{named, "no integer \"ts\""};
  std::int64_t now = signer.now_ms();
  if (*ts < now - kMessageWindowMs || *ts > now + kMessageWindowMs) {
    return Refusal{named, fmt::format("\"ts\" {} is more than 30 s from now ({})", *ts, now)};
  }
  auto record = find_peer(check.tables, *sender);
  if (!record) return Refusal{named, "sender not discovered"};
  if (check.trust && trusted_key_differs(*check.trust, *sender, record->node_key)) {
    return Refusal{named, "its trusted entry pins another key"};
  }
  if (!verify_signature(record->node_key, signing_text(message), *sig)) {
    return Refusal{named, "signature does not verify"};
  }
  const bool accepted = !check.accepted || check.accepted(record->node_id, record->node_key);
  if (!accepted) return Refusal{named, "not a computer this one accepted"};
  if (!kind.starts_with("port_")) {
    // A claim for another computer is the signer's word about it: only an accepted signer's.
    const std::string* subject = json_string_member(message, subject_member(kind));
    if (subject && !eq_ignore_case(*subject, *sender) && !check.accepted) {
      return Refusal{named, fmt::format("speaks for {}, which it may not", loggable_text(*subject))};
    }
  }
  switch (signer.remember_signature(*sig, from)) {
    case MessageSigner::Seen::first:
      return std::nullopt;
    case MessageSigner::Seen::again_from_same_address:
      return Refusal{named, "already accepted (echo)", true};
    case MessageSigner::Seen::again_from_elsewhere:
      break;
  }
  return Refusal{named, "already accepted (replay)"};
}

}  // namespace

bool verify_peer_message(MessageSigner& signer, const MessageCheck& check, std::string_view kind,
                         std::string_view text, const IpAddress& from) {
  if (!is_signed_message_kind(kind)) return true;
  auto refused = refusal(signer, check, kind, text, from);
  if (!refused) return true;
  if (refused->quiet) return false;
  auto line = signer.refusal_lines().admit(fmt::format(
      "[Discovery] Refused a {} message from {}: {}", loggable_text(kind),
      refused->sender.empty() ? std::string("an unnamed sender") : loggable_text(refused->sender),
      refused->reason));
  if (line) write_log(*line);
  return false;
}

void broadcast_message(const MessageSigner& signer, Discovery& discovery,
                       const DirectedPeers* directed, const J& message) {
  std::string text = json_to_text(sign_peer_message(signer, message));
  discovery.send_to_all_nets(text);
  if (directed) directed->send_text(text);
}

}  // namespace veldrune
