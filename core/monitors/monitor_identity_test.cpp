#include "core/monitors/monitor_identity.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace veldrune {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 128-byte base block with "DEL" (0x10AC), product 0xA0B1 and the given serial number.
Bytes base_block(std::uint32_t serial) {
  Bytes e(128, 0);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(e.data(), header, sizeof header);
  e[8] = 0x10, e[9] = 0xAC, e[10] = 0xB1, e[11] = 0xA0;
  for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  // A detailed timing in the first slot, as real monitors have: never a text descriptor.
  e[54] = 0x02, e[55] = 0x3A, e[57] = 0xFC;
  return e;
}

void put_descriptor(Bytes& e, std::size_t offset, std::uint8_t tag, const std::string& text) {
  std::fill(e.begin() + offset, e.begin() + offset + 18, 0);
  e[offset + 3] = tag;
  for (std::size_t i = 0; i < 13 && i < text.size(); ++i) e[offset + 5 + i] = text[i];
}

TEST(EdidIdentity, Forms) {
  struct Case {
    const char* what;
    Bytes edid;
    std::optional<EdidIdentity> want;
  };
  Bytes with_serial_text = base_block(0);
  put_descriptor(with_serial_text, 90, kEdidSerialText, "ab12-C_9\n   ");
  Bytes all_ones = with_serial_text;
  for (int i = 12; i < 16; ++i) all_ones[i] = 0xFF;
  Bytes spaced_serial = base_block(0);
  put_descriptor(spaced_serial, 72, kEdidSerialText, "AB 12\n");
  Bytes high_bytes = base_block(0);
  put_descriptor(high_bytes, 72, kEdidSerialText,
                 "AB\xE9"
                 "12");
  Bytes zero_maker = base_block(7);
  zero_maker[8] = zero_maker[9] = 0;
  Bytes bad_checksum = base_block(0x01020304);
  bad_checksum[127] ^= 0x5A;
  Bytes with_extension = with_serial_text;
  with_extension.resize(256, 0x20);
  Bytes cut_descriptor = with_serial_text;  // the serial descriptor at 90 would end at 108
  cut_descriptor.resize(100);
  Bytes exactly16 = base_block(0);
  exactly16.resize(16);

  const Case cases[] = {
      {"numeric serial", base_block(0x01020304), EdidIdentity{"edid:DEL-A0B1-01020304", true}},
      {"bad checksum is still read", bad_checksum, EdidIdentity{"edid:DEL-A0B1-01020304", true}},
      {"serial text", with_serial_text, EdidIdentity{"edid:DEL-A0B1-AB12-C_9", true}},
      {"all-ones serial is no serial", all_ones, EdidIdentity{"edid:DEL-A0B1-AB12-C_9", true}},
      {"serial text with a space", spaced_serial, EdidIdentity{"edid:DEL-A0B1", false}},
      {"serial text with high bytes", high_bytes, EdidIdentity{"edid:DEL-A0B1", false}},
      {"no serial at all", base_block(0), EdidIdentity{"edid:DEL-A0B1", false}},
      {"manufacturer 0", zero_maker, EdidIdentity{"edid:AAA-A0B1-00000007", true}},
      {"extension blocks", with_extension, EdidIdentity{"edid:DEL-A0B1-AB12-C_9", true}},
      {"descriptor past the end", cut_descriptor, EdidIdentity{"edid:DEL-A0B1", false}},
      {"exactly 16 bytes", exactly16, EdidIdentity{"edid:DEL-A0B1", false}},
      {"15 bytes", Bytes(15, 0x41), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(edid_identity(c.edid), c.want) << c.what;
}

TEST(EdidDescriptorText, FindsTrimsAndCuts) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::string>> descriptors;  // at offset, tag 0xFC
    std::size_t length;
    std::string want;
  };
  const Case cases[] = {
      {"padded name", {{72, "DELL U2720Q\n  "}}, 128, "DELL U2720Q"},
      {"first of two", {{90, "First"}, {108, "Second"}}, 128, "First"},
      {"leading padding", {{108, std::string("  \0\0Name", 8)}}, 128, "Name"},
      {"cut at line break", {{72, "AB\nCD"}}, 128, "AB"},
      {"only padding", {{72, "\n            "}}, 128, ""},
      {"high bytes", {{72, "Caf\xC3\xA9"}}, 128, "Caf??"},
      {"absent", {}, 128, ""},
      {"slot beyond the given length", {{108, "Late"}}, 125, ""},
      {"slot just within", {{108, "Late"}}, 126, "Late"},
  };
  for (const auto& c : cases) {
    Bytes e = base_block(0);
    for (const auto& [offset, text] : c.descriptors) {
      put_descriptor(e, offset, kEdidMonitorName, text);
    }
    e.resize(c.length);
    EXPECT_EQ(edid_descriptor_text(e, kEdidMonitorName), c.want) << c.what;
  }
}

TEST(EdidDescriptorText, IgnoresTimingsAndOtherTags) {
  Bytes e = base_block(0);
  e[54 + 3] = kEdidMonitorName;  // a timing whose fourth byte happens to equal the tag
  put_descriptor(e, 72, kEdidSerialText, "SN1");
  EXPECT_EQ(edid_descriptor_text(e, kEdidMonitorName), "");
  EXPECT_EQ(edid_descriptor_text(e, kEdidSerialText), "SN1");
}

}  // namespace
}  // namespace veldrune
