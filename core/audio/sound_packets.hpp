// Sound on the wire: one UDP datagram per 5 ms of 16-bit PCM, with a 20-byte header
// (big-endian fields):
//
//   0  "VDAU"      4  version 1   5  channels 1 or 2   6  two zero bytes
//   8  sample rate (Hz)   12  sequence number (+1 per packet, wraps)
//   16 payload length (1..1400 bytes, whole frames)   20  interleaved s16le samples
//
// Nothing is acknowledged; the receiver counts the packets a sequence gap says were lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veldrune {

inline constexpr std::size_t kSoundHeaderBytes = 20;
inline constexpr std::size_t kMaxSoundPayload = 1400;
inline constexpr std::uint32_t kMinSoundRate = 8000;
inline constexpr std::uint32_t kMaxSoundRate = 192000;

struct SoundPacket {
  std::uint8_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> payload;  // into the datagram it was read from
};

// Appends one packet to `out`.
void append_sound_packet(std::vector<std::uint8_t>& out, std::uint8_t channels, std::uint32_t rate,
                         std::uint32_t seq, std::span<const std::uint8_t> payload);

// The packet when the datagram passes every check (length, magic, version, 1..2 channels,
// payload 1..1400 bytes of whole frames inside the datagram, 8000..192000 Hz); bytes after
// the payload are ignored.
std::optional<SoundPacket> read_sound_packet(std::span<const std::uint8_t> datagram);

// What a packet's sequence number means after `last` (32-bit arithmetic): a packet ahead
// plays and counts the gap as lost; one at most 1000 behind is a repeat or late and is
// dropped; one further behind means the sender started counting again and plays.
struct SequenceVerdict {
  bool play = false;
  std::uint32_t lost = 0;
};
SequenceVerdict judge_sequence(std::uint32_t last, std::uint32_t seq);

// Cuts captured PCM into packets of 5 ms (or the most whole frames that fit 1400 bytes).
// Silence is not sent: an all-zero buffer sends nothing and drops what was pending. A
// capture wider than stereo sends its first two channels, labelled as two.
class SoundPacker {
 public:
  SoundPacker() { pending_.reserve(5600); }

  // Packets for one captured buffer, appended to `packets` (one vector per datagram).
  void pack(std::uint32_t rate, std::uint16_t channels, std::span<const std::uint8_t> pcm,
            std::vector<std::vector<std::uint8_t>>& packets);

  std::uint32_t next_seq() const { return seq_; }
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  std::vector<std::uint8_t> pending_;  // whole frames of the format below
  std::vector<std::uint8_t> narrowed_;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint32_t seq_ = 0;  // never reset: a receiver tells a restart by the jump back
};

// The bytes of one packet's payload at a rate and channel count: 5 ms, but never more than
// the whole frames that fit 1400 bytes. 0 below 200 Hz (nothing is sent then).
std::size_t sound_chunk_bytes(std::uint32_t rate, std::uint16_t channels);

// Keeps the first two channels of interleaved 16-bit frames (all of them when there are at
// most two), appending to `out`; a trailing partial frame is left out.
void first_two_channels(std::span<const std::uint8_t> pcm, std::uint16_t channels,
                        std::vector<std::uint8_t>& out);

}  // namespace veldrune
