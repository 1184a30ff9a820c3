// Base64 (RFC 4648) with a strict decoder: a text decodes only when it is exactly what the
// encoder would write for its bytes, so one byte string has one text and keys and
// signatures compare as plain texts.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune {

enum class Base64Alphabet : std::uint8_t {
  standard,  // A-Z a-z 0-9 + /
  url_safe,  // A-Z a-z 0-9 - _
};

enum class Base64Padding : std::uint8_t {
  required,  // "=" fills the last group to four characters
  none,      // no "=" at all; the length alone tells how many bytes the last group holds
};

std::string base64_encode(std::span<const std::uint8_t> bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::required);
std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::required);

// Refuses characters outside the alphabet (white space included), a length that no byte
// string encodes to, missing, surplus or misplaced "=", and non-zero bits left over in the
// last character. The error is a short English text such as "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
    Base64Padding padding = Base64Padding::required);

}  // namespace veldrune
