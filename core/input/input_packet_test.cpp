#include "core/input/input_packet.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/peers/identity.hpp"

namespace veldrune {
namespace {

InputPairKey key_of(std::uint8_t fill) {
  InputPairKey key;
  key.fill(fill);
  return key;
}

TEST(InputPacket, FieldsSitAtTheirOffsetsLittleEndian) {
  InputEvent e{.time_ms = 0x0102030405060708,
               .seq = 0xA1B2C3D4,
               .type = InputEvent::kKeyDown,
               .dx = -2,
               .dy = 0x11223344,
               .button = 0x55667788,
               .wheel = -120,
               .vk = 0xBEEF,
               .scan = 0x1C2D,
               .flags = 0x80000081};
  InputBody body = encode_input_body(e);
  struct Field {
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  const Field fields[] = {
      {0, {0x44, 0x56}},
      {2, {0xD4, 0xC3, 0xB2, 0xA1}},
      {6, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {14, {0x06}},
      {15, {0xFE, 0xFF, 0xFF, 0xFF}},
      {19, {0x44, 0x33, 0x22, 0x11}},
      {23, {0x88, 0x77, 0x66, 0x55}},
      {27, {0x88, 0xFF, 0xFF, 0xFF}},
      {31, {0xEF, 0xBE}},
      {33, {0x2D, 0x1C}},
      {35, {0x81, 0x00, 0x00, 0x80}},
  };
  std::size_t covered = 0;
  for (const Field& f : fields) {
    std::vector<std::uint8_t> got(body.begin() + f.offset,
                                  body.begin() + f.offset + f.bytes.size());
    EXPECT_EQ(got, f.bytes) << "offset " << f.offset;
    covered += f.bytes.size();
  }
  EXPECT_EQ(covered, kInputBodySize);

  PacketTag tag;
  tag.fill(0xEE);
  InputPacket packet = seal_input_packet(body, tag);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), packet.begin()));
  EXPECT_TRUE(std::all_of(packet.begin() + 39, packet.end(), [](auto b) { return b == 0xEE; }));
}

TEST(InputPacket, DecodesAndHoldsValuesToRange) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* what;
    InputEvent sent;
    std::optional<InputEvent> want;
  };
  auto ev = [](std::uint8_t type, std::int32_t dx, std::int32_t dy, std::uint32_t button = 0,
               std::int32_t wheel = 0) {
    return InputEvent{.seq = 9, .type = type, .dx = dx, .dy = dy, .button = button, .wheel = wheel};
  };
  const Case cases[] = {
      {"plain move", ev(1, -5, 7), ev(1, -5, 7)},
      {"huge move", ev(1, kMax, kMin), ev(1, 8000, -8000)},
      {"absolute keeps the full range", ev(2, 65535, 40000), ev(2, 65535, 40000)},
      {"absolute held to 0..65535", ev(2, -1, kMax), ev(2, 0, 65535)},
      {"button above 5", ev(3, 0, 0, 0xFFFFFFFF), ev(3, 0, 0, 5)},
      {"wheel", ev(5, 0, 0, 0, kMin), ev(5, 0, 0, 0, -5000)},
      {"key", ev(6, 0, 0), ev(6, 0, 0)},
      {"type 0", ev(0, 0, 0), std::nullopt},
      {"type 8", ev(8, 0, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_input_packet(encode_input_body(c.sent)), c.want) << c.what;
  }
  InputBody body = encode_input_body(ev(6, 0, 0));
  body[1] = 0x57;
  EXPECT_EQ(decode_input_packet(body), std::nullopt) << "wrong magic";
  body = encode_input_body(ev(6, 0, 0));
  EXPECT_EQ(decode_input_packet(std::span(body).first(38)), std::nullopt) << "38 bytes";
}

TEST(InputPacket, TagsMatchOnlyTheirKeyFormAndMinute) {
  const InputPairKey keys[] = {key_of(1), key_of(2), key_of(3)};
  InputBody body = encode_input_body({.seq = 1, .type = InputEvent::kKeyDown, .vk = 0x41});
  const std::uint64_t now = 29'000'000;
  auto datagram = [&](const PacketTag& tag) {
    InputPacket p = seal_input_packet(body, tag);
    return std::vector<std::uint8_t>(p.begin(), p.end());
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    TagForm form;
    std::optional<std::size_t> want;
  };
  auto longer = datagram(signin_packet_tag(keys[2], body, now));
  longer.resize(60, 0xAB);
  auto tampered = datagram(signin_packet_tag(keys[0], body, now));
  tampered[14] = InputEvent::kKeyUp;
  const Case cases[] = {
      {"this minute", datagram(signin_packet_tag(keys[1], body, now)), TagForm::minute_bound, 1},
      {"the minute before", datagram(signin_packet_tag(keys[0], body, now - 1)),
       TagForm::minute_bound, 0},
      {"the minute after", datagram(signin_packet_tag(keys[0], body, now + 1)),
       TagForm::minute_bound, 0},
      {"two minutes back", datagram(signin_packet_tag(keys[0], body, now - 2)),
       TagForm::minute_bound, std::nullopt},
      {"plain tag where minutes are expected", datagram(plain_packet_tag(keys[0], body)),
       TagForm::minute_bound, std::nullopt},
      {"plain", datagram(plain_packet_tag(keys[2], body)), TagForm::plain, 2},
      {"minute tag where plain is expected", datagram(signin_packet_tag(keys[2], body, now)),
       TagForm::plain, std::nullopt},
      {"a stranger's key", datagram(signin_packet_tag(key_of(9), body, now)), TagForm::minute_bound,
       std::nullopt},
      {"bytes beyond 55 are ignored", longer, TagForm::minute_bound, 2},
      {"39 bytes: no tag", std::vector<std::uint8_t>(body.begin(), body.end()),
       TagForm::minute_bound, std::nullopt},
      {"54 bytes", std::vector<std::uint8_t>(longer.begin(), longer.begin() + 54),
       TagForm::minute_bound, std::nullopt},
      {"body changed after tagging", tampered, TagForm::minute_bound, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matching_key(keys, c.bytes, c.form, now), c.want) << c.what;
  }
  // Minute 0 has no minute before it: a tag for the largest minute must not wrap into it.
  auto at_zero =
      datagram(signin_packet_tag(keys[0], body, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(matching_key(keys, at_zero, TagForm::minute_bound, 0), std::nullopt);
  EXPECT_EQ(
      matching_key(keys, datagram(signin_packet_tag(keys[0], body, 1)), TagForm::minute_bound, 0),
      0u);
}

TEST(InputPacket, MinuteTagCoversLabelAndBigEndianMinute) {
  // An independent computation of the same tag: HMAC over body + label + minute (big-endian).
  InputPairKey key = key_of(0x42);
  InputBody body = encode_input_body({.seq = 77, .type = InputEvent::kKeyUp, .vk = 0x10});
  std::vector<std::uint8_t> text(body.begin(), body.end());
  text.insert(text.end(), kMinuteTagLabel.begin(), kMinuteTagLabel.end());
  for (std::uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x01, 0xBA, 0x81, 0x40}) text.push_back(b);
  EXPECT_EQ(signin_packet_tag(key, body, 0x1BA8140), hmac_tag16(key, text));
}

TEST(InputPacket, MergeSumsMovesWithTheLastNumber) {
  std::vector<InputEvent> moves;
  for (std::uint32_t i = 1; i <= 100; ++i) {
    moves.push_back({.time_ms = 1000 + i,
                     .seq = i,
                     .type = InputEvent::kMoveRelative,
                     .dx = static_cast<std::int32_t>(i),
                     .dy = -1,
                     .flags = i == 1 ? 7u : 0u});
  }
  InputEvent merged = merge_moves(moves);
  EXPECT_EQ(merged.dx, 5050);
  EXPECT_EQ(merged.dy, -100);
  EXPECT_EQ(merged.seq, 100u);
  EXPECT_EQ(merged.time_ms, 1100u);
  EXPECT_EQ(merged.flags, 7u) << "other fields are the first move's";

  const InputEvent wrap[] = {{.type = 1, .dx = std::numeric_limits<std::int32_t>::max()},
                             {.type = 1, .dx = 1}};
  EXPECT_EQ(merge_moves(wrap).dx, std::numeric_limits<std::int32_t>::min());
}

TEST(InputPacket, TraceLine) {
  EXPECT_EQ(format_input_trace("in from 10.0.0.2:40000",
                               {.seq = 3, .type = 6, .vk = 0x41, .scan = 0x1E, .flags = 0x81}),
            "[Input trace] in from 10.0.0.2:40000 seq=3 type=6 dx=0 dy=0 button=0 wheel=0 "
            "vk=0x41 scan=0x1E flags=0x81");
  EXPECT_EQ(format_input_trace("out", {.seq = 1, .type = 1, .dx = -4, .vk = 0x1BE}),
            "[Input trace] out seq=1 type=1 dx=-4 dy=0 button=0 wheel=0 vk=0x1BE scan=0x00 "
            "flags=0x0");
}

}  // namespace
}  // namespace veldrune
