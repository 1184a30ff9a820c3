#include "core/base64.hpp"

#include <array>

namespace veldrune {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kNotInAlphabet = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_table(std::string_view chars) {
  DecodeTable table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    table[static_cast<unsigned char>(chars[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string_view chars_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::url_safe ? kUrlSafe : kStandard;
}

const DecodeTable& table_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::url_safe ? kUrlSafeTable : kStandardTable;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const std::string_view chars = chars_of(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += chars[(group >> 18) & 63];
    out += chars[(group >> 12) & 63];
    out += chars[(group >> 6) & 63];
    out += chars[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t group = bytes[i] << 16;
  if (rest == 2) group |= bytes[i + 1] << 8;
  out += chars[(group >> 18) & 63];
  out += chars[(group >> 12) & 63];
  if (rest == 2) out += chars[(group >> 6) & 63];
  if (padding == Base64Padding::required) out.append(3 - rest, '=');
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       alphabet, padding);
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                                    Base64Alphabet alphabet,
                                                                    Base64Padding padding) {
  // Split off the "=" run; only the end may hold it, and only as much as the length asks.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 3 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view body = text.substr(0, text.size() - pad);
  const std::size_t tail = body.size() % 4;  // characters of the last, partial group
  if (tail == 1) return std::unexpected("Invalid length");
  if (padding == Base64Padding::required) {
    if (text.size() % 4 != 0) return std::unexpected("Invalid length");
    if (pad != (tail == 0 ? 0 : 4 - tail)) return std::unexpected("Invalid padding");
  } else if (pad != 0) {
    return std::unexpected("Invalid padding");
  }

  const DecodeTable& table = table_of(alphabet);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const std::uint8_t value = table[static_cast<unsigned char>(body[i])];
    if (value == kNotInAlphabet) {
      return std::unexpected(body[i] == '=' ? "Invalid padding" : "Invalid character");
    }
    group = (group << 6) | value;
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
    }
  }
  if (tail == 2) {
    if ((group & 0x0F) != 0) return std::unexpected("Invalid trailing bits");
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (tail == 3) {
    if ((group & 0x03) != 0) return std::unexpected("Invalid trailing bits");
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace veldrune
