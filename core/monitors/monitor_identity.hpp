// Monitor identity from an EDID block: what lets two computers wired to the same monitor
// recognise it as the same one, and the texts (name, serial) its descriptors carry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace veldrune {

inline constexpr std::uint8_t kEdidSerialText = 0xFF;   // display serial number descriptor
inline constexpr std::uint8_t kEdidMonitorName = 0xFC;  // display product name descriptor

struct EdidIdentity {
  std::string text;   // "edid:" + manufacturer, product code and, when known, the serial
  bool sure = false;  // the text carries a serial, so it tells two units of a model apart

  friend bool operator==(const EdidIdentity&, const EdidIdentity&) = default;
};

// "edid:MMM-PPPP-SSSSSSSS", "edid:MMM-PPPP-SERIALTEXT" or "edid:MMM-PPPP"; none when fewer
// than 16 bytes are given. The block's checksum is not required to hold.
std::optional<EdidIdentity> edid_identity(std::span<const std::uint8_t> edid);

// The text of the first display descriptor (bytes 54, 72, 90, 108 of the base block) with
// this tag: bytes of 0x80 and above read as "?", cut at the first line break, trimmed of
// NUL, line feed, carriage return and space. Empty when there is no such descriptor.
std::string edid_descriptor_text(std::span<const std::uint8_t> edid, std::uint8_t tag);

}  // namespace veldrune
