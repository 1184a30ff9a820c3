// The input stream's datagram: one keyboard or pointer event in 55 bytes, a 39-byte body
// (every field little-endian) followed by a 16-byte tag. There is no sender field: the
// receiver knows the sender by the datagram's source address and by the key that makes the
// tag match.
//
//   offset  0 u16 magic 0x5644    14 u8  type     27 i32 wheel
//           2 u32 seq             15 i32 dx       31 u16 vk
//           6 u64 time_ms         19 i32 dy       33 u16 scan
//                                 23 u32 button   35 u32 flags     39 16 bytes tag
//
// seq is the sender's number for the packet: one sequence per receiving computer, from a random
// start in each run of the sending engine (core/input/input_replay), so that a receiver takes a
// restarted sender's packets at once and never takes one packet twice.
//
// The tag is the first 16 bytes of HMAC-SHA-256 with the pair key of the two computers:
// over the body alone ("plain", while desks are in force), or over the body, an 18-byte label
// and the current Unix minute ("minute-bound", otherwise), so that a packet expires.
//
// Beside the events (types 1 to 7) two signals travel in the same form, of types that a
// receiver which does not know them ignores: the sender's hello (8), which asks whether its
// input is taken, and the receiver's answer (9), carrying the hello's number, tagged with the
// same pair key. Only seq and type mean anything in a signal; the other fields are 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/input/input_event.hpp"
#include "core/peers/identity.hpp"  // InputPairKey, PacketTag

namespace veldrune {

inline constexpr std::uint16_t kInputMagic = 0x5644;
inline constexpr std::size_t kInputBodySize = 39;
inline constexpr std::size_t kInputTagSize = 16;
inline constexpr std::size_t kInputPacketSize = kInputBodySize + kInputTagSize;
inline constexpr std::uint16_t kDefaultInputPort = 54322;
// The label of the minute-bound tag; the same bytes wherever the tag is made or checked.
inline constexpr std::string_view kMinuteTagLabel = "Veldrune input tag";
static_assert(kMinuteTagLabel.size() == 18);

// Received values beyond these are held to them.
inline constexpr std::int32_t kMaxMotion = 8000;
inline constexpr std::int32_t kMaxAbsolute = 65535;
inline constexpr std::int32_t kMaxWheel = 5000;
inline constexpr std::uint32_t kMaxButton = 5;

inline constexpr std::uint8_t kStreamHello = 8;
inline constexpr std::uint8_t kStreamAnswer = 9;

using InputBody = std::array<std::uint8_t, kInputBodySize>;
using InputPacket = std::array<std::uint8_t, kInputPacketSize>;

InputBody encode_input_body(const InputEvent& event);
InputPacket seal_input_packet(const InputBody& body, const PacketTag& tag);

struct StreamSignal {
  std::uint8_t type = kStreamHello;  // kStreamHello or kStreamAnswer
  std::uint32_t seq = 0;
  friend bool operator==(const StreamSignal&, const StreamSignal&) = default;
};
InputBody encode_stream_signal(const StreamSignal& signal);
// The signal of a datagram's first 39 bytes: none for fewer bytes, another magic or a type
// that is not a signal.
std::optional<StreamSignal> decode_stream_signal(std::span<const std::uint8_t> datagram);

// The event of a datagram's first 39 bytes: none for fewer bytes, another magic or a type
// outside 1..7. Held to range: dx and dy to -8000..8000 (an absolute position, type 2, to
// 0..65535), wheel to -5000..5000, button to at most 5.
std::optional<InputEvent> decode_input_packet(std::span<const std::uint8_t> datagram);

// The current Unix time in whole minutes; 0 before 1970.
std::uint64_t unix_minutes_now();

PacketTag plain_packet_tag(const InputPairKey& key, const InputBody& body);
PacketTag signin_packet_tag(const InputPairKey& key, const InputBody& body, std::uint64_t minute);

// How a receiver checks tags: plain, or minute-bound for the minute before, this one or the
// one after (never below minute 0).
enum class TagForm : std::uint8_t { plain, minute_bound };

// The body with its tag in that form (for the minute given, when minute-bound).
InputPacket tag_input_packet(const InputPairKey& key, const InputBody& body, TagForm form,
                             std::uint64_t minute);

// The index of the first key whose tag equals bytes 39..55 of the datagram, compared in
// constant time; none when the datagram is shorter than 55 bytes or no key matches.
std::optional<std::size_t> matching_key(std::span<const InputPairKey> keys,
                                        std::span<const std::uint8_t> datagram, TagForm form,
                                        std::uint64_t minute);

// The moves of a queue as one: dx and dy are the wrapping 32-bit sums, seq and time_ms those
// of the last move, every other field that of the first. The span must not be empty.
InputEvent merge_moves(std::span<const InputEvent> moves);

// "[Input trace] {prefix} seq=.. type=.. dx=.. dy=.. button=.. wheel=.. vk=0x.. scan=0x..
// flags=0x..".
std::string format_input_trace(std::string_view prefix, const InputEvent& event);

}  // namespace veldrune
