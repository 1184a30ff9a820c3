// decode_text has a file of its own: it needs only ICU's header macros, so the command-line
// client, which reads the state document with it, does not load ICU.
#include <unicode/utf16.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

char32_t read_unit(std::string_view bytes, std::size_t i, bool little_endian) {
  auto b0 = static_cast<unsigned char>(bytes[i]);
  auto b1 = static_cast<unsigned char>(bytes[i + 1]);
  return little_endian ? (b1 << 8) | b0 : (b0 << 8) | b1;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::size_t units = bytes.size() / 2;  // a trailing odd byte is ignored
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t u = 0; u < units; ++u) {
    char32_t c = read_unit(bytes, 2 * u, little_endian);
    if (U16_IS_LEAD(c) && u + 1 < units) {
      char32_t trail = read_unit(bytes, 2 * (u + 1), little_endian);
      if (U16_IS_TRAIL(trail)) {
        c = U16_GET_SUPPLEMENTARY(c, trail);
        ++u;
      }
    }
    append_utf8(out, U16_IS_SURROGATE(c) ? kReplacementChar : c);
  }
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes) {
  auto starts_with = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
  if (starts_with("\xEF\xBB\xBF")) return sanitize_utf8(bytes.substr(3));
  if (starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  return sanitize_utf8(bytes);
}

}  // namespace veldrune
