#include "core/audio/sound_packets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace veldrune {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Frames whose samples count up from `first` (never all zero).
Bytes counting_pcm(std::size_t bytes, std::uint8_t first = 1) {
  Bytes pcm(bytes);
  for (std::size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<std::uint8_t>(first + i);
  return pcm;
}

Bytes packet(std::uint8_t channels, std::uint32_t rate, std::uint32_t seq, const Bytes& payload) {
  Bytes out;
  append_sound_packet(out, channels, rate, seq, payload);
  return out;
}

TEST(SoundPacket, HeaderIsBigEndianAfterTheMagic) {
  Bytes p = packet(2, 48000, 0x01020304, Bytes{9, 8, 7, 6});
  const Bytes header = {'V', 'D', 'A', 'U', 1, 2, 0, 0, 0, 0, 0xBB, 0x80, 1, 2, 3, 4, 0, 0, 0, 4};
  ASSERT_EQ(p.size(), 24u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 20), header);
  auto read = read_sound_packet(p);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->channels, 2);
  EXPECT_EQ(read->rate, 48000u);
  EXPECT_EQ(read->seq, 0x01020304u);
  EXPECT_EQ(Bytes(read->payload.begin(), read->payload.end()), (Bytes{9, 8, 7, 6}));

  p.push_back(0xEE);  // bytes after the payload are ignored
  EXPECT_TRUE(read_sound_packet(p));
}

TEST(SoundPacket, EveryMalformedDatagramIsRefused) {
  const Bytes good = packet(2, 48000, 7, counting_pcm(960));
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes p = good;
    p[at] = value;
    return p;
  };
  struct Case {
    const char* what;
    Bytes datagram;
  };
  const Case cases[] = {
      {"19 bytes", Bytes(good.begin(), good.begin() + 19)},
      {"wrong magic", with(3, 'X')},
      {"version 2", with(4, 2)},
      {"no channels", with(5, 0)},
      {"3 channels", with(5, 3)},
      {"255 channels", with(5, 255)},
      {"7999 Hz", packet(2, 7999, 7, counting_pcm(960))},
      {"192001 Hz", packet(2, 192001, 7, counting_pcm(960))},
      {"no payload", packet(2, 48000, 7, {})},
      {"1402 bytes of payload", packet(1, 48000, 7, counting_pcm(1402))},
      {"half a stereo frame too many", packet(2, 48000, 7, counting_pcm(6))},
      {"payload longer than the datagram", Bytes(good.begin(), good.end() - 1)},
  };
  for (const Case& c : cases) EXPECT_FALSE(read_sound_packet(c.datagram)) << c.what;
  EXPECT_TRUE(read_sound_packet(packet(2, 8000, 7, counting_pcm(4))));
  EXPECT_TRUE(read_sound_packet(packet(1, 192000, 7, counting_pcm(1400))));
}

TEST(SoundSequence, GapsCountAsLostAndOldNumbersAreDroppedUnlessFarBehind) {
  struct Case {
    std::uint32_t last, seq;
    bool play;
    std::uint32_t lost;
  };
  for (Case c :
       {Case{7, 8, true, 0}, Case{7, 10, true, 2}, Case{10, 7, false, 0}, Case{10, 10, false, 0},
        Case{2000, 1001, false, 0}, Case{2000, 1000, true, 0}, Case{2000, 5, true, 0},
        Case{0xFFFFFFFF, 0, true, 0}, Case{0xFFFFFFFE, 0xFFFFFFFF, true, 0}}) {
    SequenceVerdict v = judge_sequence(c.last, c.seq);
    EXPECT_EQ(v.play, c.play) << c.last << " then " << c.seq;
    EXPECT_EQ(v.lost, c.lost) << c.last << " then " << c.seq;
  }
}

TEST(SoundChunk, FiveMillisecondsOrTheWholeFramesThatFit) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t bytes;
  };
  for (Case c : {Case{48000, 2, 960}, Case{44100, 2, 880}, Case{48000, 1, 480},
                 Case{192000, 2, 1400}, Case{96000, 2, 1400}, Case{8000, 1, 80}, Case{200, 1, 2},
                 Case{199, 2, 0}, Case{48000, 0, 0}}) {
    EXPECT_EQ(sound_chunk_bytes(c.rate, c.channels), c.bytes) << c.rate << " " << c.channels;
  }
}

TEST(SoundPacker, CutsFiveMillisecondPacketsAndKeepsTheRest) {
  SoundPacker packer;
  std::vector<Bytes> packets;
  const Bytes pcm = counting_pcm(2000);
  packer.pack(48000, 2, pcm, packets);
  ASSERT_EQ(packets.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(packets[i].size(), 980u);
    auto read = read_sound_packet(packets[i]);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->seq, i);
    EXPECT_EQ(Bytes(read->payload.begin(), read->payload.end()),
              Bytes(pcm.begin() + i * 960, pcm.begin() + (i + 1) * 960));
  }
  EXPECT_EQ(packer.pending_bytes(), 80u);

  // The pending 80 bytes lead the next packet.
  packets.clear();
  packer.pack(48000, 2, counting_pcm(880, 50), packets);
  ASSERT_EQ(packets.size(), 1u);
  auto read = read_sound_packet(packets[0]);
  EXPECT_EQ(read->seq, 2u);
  EXPECT_EQ(read->payload[0], pcm[1920]);
  EXPECT_EQ(packer.pending_bytes(), 0u);
}

TEST(SoundPacker, SilenceSendsNothingAndDropsWhatWaited) {
  SoundPacker packer;
  std::vector<Bytes> packets;
  packer.pack(48000, 2, counting_pcm(500), packets);
  EXPECT_EQ(packer.pending_bytes(), 500u);
  packer.pack(48000, 2, Bytes(4000, 0), packets);
  EXPECT_TRUE(packets.empty());
  EXPECT_EQ(packer.pending_bytes(), 0u);
  packer.pack(48000, 2, {}, packets);  // an empty buffer changes nothing
  packer.pack(48000, 2, counting_pcm(960), packets);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(read_sound_packet(packets[0])->seq, 0u) << "numbers count packets, not buffers";
}

TEST(SoundPacker, WideCapturesSendTheirFirstTwoChannels) {
  SoundPacker packer;
  std::vector<Bytes> packets;
  // 6 channels, 480 frames (10 ms at 48 kHz): sample value = channel * 1000 + frame.
  Bytes pcm;
  for (int frame = 0; frame < 480; ++frame) {
    for (int channel = 0; channel < 6; ++channel) {
      auto value = static_cast<std::int16_t>(channel * 1000 + frame + 1);
      pcm.push_back(static_cast<std::uint8_t>(value & 0xFF));
      pcm.push_back(static_cast<std::uint8_t>(value >> 8));
    }
  }
  packer.pack(48000, 6, pcm, packets);
  ASSERT_EQ(packets.size(), 2u);
  auto read = read_sound_packet(packets[1]);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->channels, 2);
  ASSERT_EQ(read->payload.size(), 960u);
  for (std::size_t f = 0; f < 240; ++f) {
    auto sample = [&](std::size_t channel) {
      std::size_t at = (f * 2 + channel) * 2;
      return static_cast<std::int16_t>(read->payload[at] | (read->payload[at + 1] << 8));
    };
    ASSERT_EQ(sample(0), static_cast<std::int16_t>(240 + f + 1)) << f;
    ASSERT_EQ(sample(1), static_cast<std::int16_t>(1000 + 240 + f + 1)) << f;
  }
}

TEST(SoundPacker, UnpackableCapturesKeepNothing) {
  SoundPacker packer;
  std::vector<Bytes> packets;
  packer.pack(48000, 2, counting_pcm(500), packets);
  packer.pack(100, 2, counting_pcm(4000), packets);  // below 200 Hz
  EXPECT_EQ(packer.pending_bytes(), 0u);
  packer.pack(48000, 0, counting_pcm(4000), packets);  // no channels
  EXPECT_EQ(packer.pending_bytes(), 0u);
  packer.pack(48000, 2, counting_pcm(500), packets);
  packer.pack(44100, 2, counting_pcm(500), packets);  // another format: start afresh
  EXPECT_EQ(packer.pending_bytes(), 500u);
  EXPECT_TRUE(packets.empty());
}

}  // namespace
}  // namespace veldrune
