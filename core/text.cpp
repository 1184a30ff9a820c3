#include "core/text.hpp"

#include <unicode/utf16.h>

#include <algorithm>
#include <string>

#include "core/unicode_library.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

// An invalid UTF-8 byte stands for itself, above the Unicode range, so that two different
// invalid bytes never compare equal as if both were U+FFFD.
constexpr char32_t kInvalidByteBase = 0x110000;

char32_t next_char(std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  char32_t c = next_utf8(text, pos);
  if (c == kReplacementChar && pos - start == 1) {
    return kInvalidByteBase + static_cast<unsigned char>(text[start]);
  }
  return c;
}

char ascii_lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; }

using CaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// The full (root locale) case mapping of one character, or -1 when it is several
// characters. Full mappings are consulted rather than ICU's simple ones because a character
// whose full form is several characters must stay as it is.
UChar32 single_char_mapping(UChar32 c, CaseMapper map) {
  UChar src[U16_MAX_LENGTH];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, U16_MAX_LENGTH, c, error);
  if (error) return c;
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = map(dest, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || len <= 0) return -1;
  int32_t i = 0;
  UChar32 out;
  U16_NEXT(dest, i, len, out);
  return i == len ? out : -1;
}

// A BMP character's upper-case form when that form is a single UTF-16 unit.
char32_t to_upper_unit(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  if (!unicode::has_binary_property(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_UPPERCASED)) {
    return c;
  }
  UChar32 upper = single_char_mapping(static_cast<UChar32>(c), unicode::full_upper);
  return upper >= 0 && upper < 0x10000 ? static_cast<char32_t>(upper) : c;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c < kInvalidByteBase && unicode::is_white_space(static_cast<UChar32>(c));
}

// The texts' order as UTF-16 code units, converted the way ICU converts them (each invalid
// sequence one U+FFFD).
bool less_as_utf16_units(std::string_view a, std::string_view b) {
  auto units = [](std::string_view text) {
    std::u16string out(text.size(), u'\0');  // never more units than bytes
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    unicode::from_utf8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), kReplacementChar, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return out;
  };
  std::u16string ua = units(a);
  std::u16string ub = units(b);
  return unicode::compare(ua.data(), static_cast<int32_t>(ua.size()), ub.data(),
                          static_cast<int32_t>(ub.size()), false) < 0;
}

}  // namespace

char32_t to_lower_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c > 0x10FFFF) return c;
  if (!unicode::has_binary_property(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    return c;
  }
  UChar32 lower = single_char_mapping(static_cast<UChar32>(c), unicode::full_lower);
  return lower >= 0 ? static_cast<char32_t>(lower) : c;
}

// The text with each valid character replaced by `map` of it; invalid bytes stay as they are.
template <class Map>
std::string map_chars(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = next_char(text, pos);
    if (c >= kInvalidByteBase) {
      out.append(text.substr(start, pos - start));
    } else {
      append_utf8(out, map(c));
    }
  }
  return out;
}

std::string to_lower_text(std::string_view text) { return map_chars(text, to_lower_char); }

bool eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    bool same = true;
    for (std::size_t i = 0; i < a.size() && same; ++i)
      same = ascii_lower(a[i]) == ascii_lower(b[i]);
    if (same) return true;
  }
  if (is_ascii(a) && is_ascii(b)) return false;
  std::size_t pa = 0;
  std::size_t pb = 0;
  while (pa < a.size() && pb < b.size()) {
    if (to_lower_char(next_char(a, pa)) != to_lower_char(next_char(b, pb))) return false;
  }
  return pa == a.size() && pb == b.size();
}

bool eq_ignore_case_utf16(std::string_view a, std::string_view b) {
  // Stepping by characters is stepping by units: a character above U+FFFF is two surrogate
  // units compared unchanged, and they can only match the same character's surrogates.
  std::size_t pa = 0;
  std::size_t pb = 0;
  while (pa < a.size() && pb < b.size()) {
    char32_t ca = next_char(a, pa);
    char32_t cb = next_char(b, pb);
    if (ca < 0x10000) ca = to_upper_unit(ca);
    if (cb < 0x10000) cb = to_upper_unit(cb);
    if (ca != cb) return false;
  }
  return pa == a.size() && pb == b.size();
}

std::string to_upper_utf16(std::string_view text) {
  return map_chars(text, [](char32_t c) { return c < 0x10000 ? to_upper_unit(c) : c; });
}

bool less_utf16(std::string_view a, std::string_view b) {
  // Code point order is UTF-16 order except between U+E000..U+FFFF and characters above
  // U+FFFF (surrogate pairs sort below U+E000). So only a first difference at such a
  // character, or at an invalid sequence, needs the full comparison.
  std::size_t i = 0;
  const std::size_t n = std::min(a.size(), b.size());
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  std::size_t start = i;
  while (start > 0 && (static_cast<unsigned char>(a[start]) & 0xC0) == 0x80) --start;
  std::size_t pos_a = start;
  std::size_t pos_b = start;
  const char32_t char_a = next_utf8(a, pos_a);
  const char32_t char_b = next_utf8(b, pos_b);
  // Below U+E000 both are single units or well-formed (an invalid byte decodes as U+FFFD).
  if (char_a < 0xE000 && char_b < 0xE000) return char_a < char_b;
  a.remove_prefix(start);
  b.remove_prefix(start);
  return less_as_utf16_units(a, b);
}

bool less_ignore_case_utf16(std::string_view a, std::string_view b) {
  std::string ua = to_upper_utf16(a);
  std::string ub = to_upper_utf16(b);
  if (ua != ub) return less_utf16(ua, ub);
  return less_utf16(a, b);
}

std::size_t utf16_len(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t ascii = ascii_prefix_length(text.substr(pos));
    units += ascii;
    pos += ascii;
    if (pos < text.size()) units += next_utf8(text, pos) >= 0x10000 ? 2 : 1;
  }
  return units;
}

std::string truncate_utf16(std::string_view text, std::size_t n) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    units += next_utf8(text, pos) >= 0x10000 ? 2 : 1;
    if (units > n) return std::string(text.substr(0, start));
  }
  return std::string(text);
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!is_white_space(next_char(text, pos))) return false;
  }
  return true;
}

std::string_view trim_view(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    if (!is_white_space(next_char(text, pos))) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string trim_text(std::string_view text) { return std::string(trim_view(text)); }

bool is_unicode_white_space(char32_t c) { return is_white_space(c); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace veldrune
