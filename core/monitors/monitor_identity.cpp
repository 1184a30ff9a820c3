#include "core/monitors/monitor_identity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace veldrune {
namespace {

constexpr std::size_t kBaseBlock = 128;
constexpr std::array<std::size_t, 4> kDescriptorOffsets = {54, 72, 90, 108};
constexpr std::size_t kDescriptorSize = 18;

std::string manufacturer_letters(std::uint8_t high, std::uint8_t low) {
  unsigned m = high * 256u + low;
  std::string letters;
  for (unsigned shift : {10u, 5u, 0u}) {
    unsigned code = (m >> shift) & 31u;
    letters += code == 0 ? 'A' : static_cast<char>(64 + code);
  }
  return letters;
}

bool is_trimmed_char(char c) { return c == '\0' || c == '\n' || c == '\r' || c == ' '; }

bool is_serial_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string edid_descriptor_text(std::span<const std::uint8_t> edid, std::uint8_t tag) {
  std::size_t usable = std::min(edid.size(), kBaseBlock);
  for (std::size_t offset : kDescriptorOffsets) {
    if (offset + kDescriptorSize > usable) break;
    auto d = edid.subspan(offset, kDescriptorSize);
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != tag) continue;
    std::string text;
    for (std::uint8_t b : d.subspan(5)) text += b >= 0x80 ? '?' : static_cast<char>(b);
    // The text ends at a line feed; what follows is padding.
    text = text.substr(0, text.find_first_of("\n\r"));
    auto first = std::find_if_not(text.begin(), text.end(), is_trimmed_char);
    auto last = std::find_if_not(text.rbegin(), text.rend(), is_trimmed_char).base();
    return first < last ? std::string(first, last) : std::string();
  }
  return {};
}

std::optional<EdidIdentity> edid_identity(std::span<const std::uint8_t> edid) {
  if (edid.size() < 16) return std::nullopt;
  std::string prefix = fmt::format("edid:{}-{:04X}", manufacturer_letters(edid[8], edid[9]),
                                   edid[10] | (edid[11] << 8));
  std::uint32_t serial =
      edid[12] | (edid[13] << 8) | (edid[14] << 16) | (static_cast<std::uint32_t>(edid[15]) << 24);
  if (serial != 0 && serial != 0xFFFFFFFFu) {
    return EdidIdentity{fmt::format("{}-{:08X}", prefix, serial), true};
  }
  std::string text = edid_descriptor_text(edid, kEdidSerialText);
  if (!text.empty() && std::all_of(text.begin(), text.end(), is_serial_char)) {
    return EdidIdentity{prefix + "-" + upper_ascii(text), true};
  }
  return EdidIdentity{prefix, false};
}

}  // namespace veldrune
