#include "core/installers/web_text.hpp"

#include <fmt/format.h>

#include "core/text_parts.hpp"
#include "core/utf8.hpp"

namespace veldrune {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_utf8(text, pos);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if ((c >= 0xA0 && c <= 0xFF) || c > 0xFFFF) {
          out += fmt::format("&#{};", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  append_percent_encoded(out, text, [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
  return out;
}

std::string percent_decode(std::string_view text) {
  return sanitize_utf8(percent_decoded_bytes(text, /*plus_is_space=*/false));
}

}  // namespace veldrune
