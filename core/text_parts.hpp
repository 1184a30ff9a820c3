// Small text pieces shared by little parsers (shortcut texts, the test platform's
// environment values and capture script, options). White space is Unicode White_Space.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace veldrune {

// Appends the text, each byte that `keep` refuses as "%" and two upper-case hexadecimal digits.
void append_percent_encoded(std::string& out, std::string_view text, bool (*keep)(unsigned char));

// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a percent-encoded text, read leniently as browsers send it: "%" and two
// hexadecimal digits is one byte, any other "%" stays as it is; with `plus_is_space` (form
// data) "+" is a space. The bytes need not be UTF-8.
std::string percent_decoded_bytes(std::string_view text, bool plus_is_space);

// Every piece between separators, empty pieces included ("a++" gives "a", "", "").
std::vector<std::string_view> split_at(std::string_view text, char separator);

// The words between runs of white space; no empty words.
std::vector<std::string_view> split_words(std::string_view text);

// The lines of a text: split at "\n", one "\r" before it dropped, and no empty last line
// after a final line break.
std::vector<std::string_view> text_lines(std::string_view text);

// A decimal integer filling the whole text: an optional sign ("-" only for signed types),
// then digits. None when malformed or out of range for T.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  static_assert(std::is_integral_v<T>);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace veldrune
