#include "core/audio/sound_packets.hpp"

#include <algorithm>

namespace veldrune {
namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'D', 'A', 'U'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint32_t kMinPackableRate = 200;
constexpr std::uint32_t kReplayWindow = 1000;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void append_sound_packet(std::vector<std::uint8_t>& out, std::uint8_t channels, std::uint32_t rate,
                         std::uint32_t seq, std::span<const std::uint8_t> payload) {
  out.reserve(out.size() + kSoundHeaderBytes + payload.size());
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.push_back(kVersion);
  out.push_back(channels);
  out.push_back(0);
  out.push_back(0);
  put_u32(out, rate);
  put_u32(out, seq);
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::optional<SoundPacket> read_sound_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kSoundHeaderBytes) return std::nullopt;
  if (!std::equal(std::begin(kMagic), std::end(kMagic), datagram.begin())) return std::nullopt;
  if (datagram[4] != kVersion) return std::nullopt;
  const std::uint8_t channels = datagram[5];
  if (channels < 1 || channels > 2) return std::nullopt;
  const std::uint32_t rate = get_u32(datagram, 8);
  const std::uint32_t length = get_u32(datagram, 16);
  if (length < 1 || rate < kMinSoundRate || rate > kMaxSoundRate) return std::nullopt;
  if (length > kMaxSoundPayload || kSoundHeaderBytes + length > datagram.size()) {
    return std::nullopt;
  }
  if (length % (std::uint32_t{channels} * 2) != 0) return std::nullopt;
  return SoundPacket{channels, rate, get_u32(datagram, 12),
                     datagram.subspan(kSoundHeaderBytes, length)};
}

SequenceVerdict judge_sequence(std::uint32_t last, std::uint32_t seq) {
  if (last < seq) return {true, seq - last - 1};
  return {last - seq >= kReplayWindow, 0};
}

std::size_t sound_chunk_bytes(std::uint32_t rate, std::uint16_t channels) {
  if (rate < kMinPackableRate || channels == 0) return 0;
  const std::size_t frame = std::size_t{channels} * 2;
  return std::min<std::size_t>(rate / 200 * frame, kMaxSoundPayload - kMaxSoundPayload % frame);
}

void first_two_channels(std::span<const std::uint8_t> pcm, std::uint16_t channels,
                        std::vector<std::uint8_t>& out) {
  if (channels == 0) return;
  const std::size_t frame = std::size_t{channels} * 2;
  const std::size_t kept = std::size_t{std::min<std::uint16_t>(channels, 2)} * 2;
  const std::size_t whole = pcm.size() - pcm.size() % frame;
  if (kept == frame) {
    out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(whole));
    return;
  }
  out.reserve(out.size() + whole / frame * kept);
  for (std::size_t at = 0; at < whole; at += frame) {
    out.insert(out.end(), pcm.begin() + static_cast<std::ptrdiff_t>(at),
               pcm.begin() + static_cast<std::ptrdiff_t>(at + kept));
  }
}

void SoundPacker::pack(std::uint32_t rate, std::uint16_t channels,
                       std::span<const std::uint8_t> pcm,
                       std::vector<std::vector<std::uint8_t>>& packets) {
  if (pcm.empty()) return;
  const std::uint16_t sent_channels = std::min<std::uint16_t>(channels, 2);
  const std::size_t chunk = sound_chunk_bytes(rate, sent_channels);
  // Pending bytes of another format would be sent mislabelled; a capture that cannot be
  // packed keeps nothing, so its pending bytes cannot grow without end.
  if (rate != rate_ || channels != channels_ || chunk == 0) pending_.clear();
  rate_ = rate;
  channels_ = channels;
  if (chunk == 0) return;
  narrowed_.clear();
  first_two_channels(pcm, channels, narrowed_);
  if (all_zero(narrowed_)) {
    pending_.clear();
    return;
  }
  pending_.insert(pending_.end(), narrowed_.begin(), narrowed_.end());
  std::size_t at = 0;
  for (; pending_.size() - at >= chunk; at += chunk) {
    auto& packet = packets.emplace_back();
    append_sound_packet(packet, static_cast<std::uint8_t>(sent_channels), rate, seq_++,
                        std::span(pending_).subspan(at, chunk));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace veldrune
