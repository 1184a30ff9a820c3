#include "core/input/input_packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/crypto.hpp"

namespace veldrune {
namespace {

template <class T>
void put_le(std::uint8_t* out, T value) {
  using U = std::make_unsigned_t<T>;
  auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

template <class T>
T get_le(const std::uint8_t* in) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(U{in[i]} << (8 * i));
  return static_cast<T>(bits);
}

std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

InputBody encode_input_body(const InputEvent& e) {
  InputBody body{};
  put_le<std::uint16_t>(&body[0], kInputMagic);
  put_le<std::uint32_t>(&body[2], e.seq);
  put_le<std::uint64_t>(&body[6], e.time_ms);
  body[14] = e.type;
  put_le<std::int32_t>(&body[15], e.dx);
  put_le<std::int32_t>(&body[19], e.dy);
  put_le<std::uint32_t>(&body[23], e.button);
  put_le<std::int32_t>(&body[27], e.wheel);
  put_le<std::uint16_t>(&body[31], e.vk);
  put_le<std::uint16_t>(&body[33], e.scan);
  put_le<std::uint32_t>(&body[35], e.flags);
  return body;
}

InputPacket seal_input_packet(const InputBody& body, const PacketTag& tag) {
  InputPacket packet;
  std::copy(body.begin(), body.end(), packet.begin());
  std::copy(tag.begin(), tag.end(), packet.begin() + kInputBodySize);
  return packet;
}

InputBody encode_stream_signal(const StreamSignal& signal) {
  return encode_input_body(InputEvent{.seq = signal.seq, .type = signal.type});
}

std::optional<StreamSignal> decode_stream_signal(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kInputBodySize) return std::nullopt;
  const std::uint8_t* b = datagram.data();
  if (get_le<std::uint16_t>(b) != kInputMagic) return std::nullopt;
  if (b[14] != kStreamHello && b[14] != kStreamAnswer) return std::nullopt;
  return StreamSignal{b[14], get_le<std::uint32_t>(b + 2)};
}

std::optional<InputEvent> decode_input_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kInputBodySize) return std::nullopt;
  const std::uint8_t* b = datagram.data();
  if (get_le<std::uint16_t>(b) != kInputMagic) return std::nullopt;
  InputEvent e;
  e.type = b[14];
  if (e.type < InputEvent::kMoveRelative || e.type > InputEvent::kKeyUp) return std::nullopt;
  e.seq = get_le<std::uint32_t>(b + 2);
  e.time_ms = get_le<std::uint64_t>(b + 6);
  // An absolute position means 0..65535 across the main display; anything else is motion.
  bool absolute = e.type == InputEvent::kMoveAbsolute;
  std::int32_t low = absolute ? 0 : -kMaxMotion;
  std::int32_t high = absolute ? kMaxAbsolute : kMaxMotion;
  e.dx = std::clamp(get_le<std::int32_t>(b + 15), low, high);
  e.dy = std::clamp(get_le<std::int32_t>(b + 19), low, high);
  e.button = std::min(get_le<std::uint32_t>(b + 23), kMaxButton);
  e.wheel = std::clamp(get_le<std::int32_t>(b + 27), -kMaxWheel, kMaxWheel);
  e.vk = get_le<std::uint16_t>(b + 31);
  e.scan = get_le<std::uint16_t>(b + 33);
  e.flags = get_le<std::uint32_t>(b + 35);
  return e;
}

std::uint64_t unix_minutes_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since_epoch).count();
  return minutes > 0 ? static_cast<std::uint64_t>(minutes) : 0;
}

PacketTag plain_packet_tag(const InputPairKey& key, const InputBody& body) {
  return hmac_tag16(key, body);
}

PacketTag signin_packet_tag(const InputPairKey& key, const InputBody& body, std::uint64_t minute) {
  std::array<std::uint8_t, kInputBodySize + kMinuteTagLabel.size() + 8> text{};
  auto out = std::copy(body.begin(), body.end(), text.begin());
  out = std::copy(kMinuteTagLabel.begin(), kMinuteTagLabel.end(), out);
  for (int i = 7; i >= 0; --i) *out++ = static_cast<std::uint8_t>(minute >> (8 * i));
  return hmac_tag16(key, text);
}

InputPacket tag_input_packet(const InputPairKey& key, const InputBody& body, TagForm form,
                             std::uint64_t minute) {
  return seal_input_packet(body, form == TagForm::plain ? plain_packet_tag(key, body)
                                                        : signin_packet_tag(key, body, minute));
}

std::optional<std::size_t> matching_key(std::span<const InputPairKey> keys,
                                        std::span<const std::uint8_t> datagram, TagForm form,
                                        std::uint64_t minute) {
  if (datagram.size() < kInputPacketSize) return std::nullopt;
  InputBody body;
  std::copy_n(datagram.begin(), kInputBodySize, body.begin());
  auto tag = datagram.subspan(kInputBodySize, kInputTagSize);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (form == TagForm::plain) {
      if (constant_time_equal(plain_packet_tag(keys[i], body), tag)) return i;
      continue;
    }
    // The current minute first: it is the one that matches almost always.
    for (std::uint64_t m : {minute, minute - 1, minute + 1}) {
      if (m == minute - 1 && minute == 0) continue;
      if (constant_time_equal(signin_packet_tag(keys[i], body, m), tag)) return i;
    }
  }
  return std::nullopt;
}

InputEvent merge_moves(std::span<const InputEvent> moves) {
  InputEvent merged = moves.front();
  for (const InputEvent& move : moves.subspan(1)) {
    merged.dx = wrapping_add(merged.dx, move.dx);
    merged.dy = wrapping_add(merged.dy, move.dy);
  }
  merged.seq = moves.back().seq;
  merged.time_ms = moves.back().time_ms;
  return merged;
}

std::string format_input_trace(std::string_view prefix, const InputEvent& e) {
  return fmt::format(
      "[Input trace] {} seq={} type={} dx={} dy={} button={} wheel={} vk=0x{:02X} scan=0x{:02X} "
      "flags=0x{:X}",
      prefix, e.seq, unsigned{e.type}, e.dx, e.dy, e.button, e.wheel, e.vk, e.scan, e.flags);
}

}  // namespace veldrune
