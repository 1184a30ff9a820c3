#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace veldrune {
namespace {

struct PairCase {
  std::string_view a;
  std::string_view b;
  bool equal;
};

TEST(EqIgnoreCase, Table) {
  const PairCase cases[] = {
      {"Mac-Mini", "mac-MINI", true},
      {"ÄRGER", "ärger", true},
      {"a", "ab", false},
      {"", "", true},
      {"", "a", false},
      {"studio-1a2b3c", "STUDIO-1A2B3C", true},
      {"@", "`", false},  // neighbours of the letter ranges are not letters
      {"[", "{", false},
      {"ΣΟΦΊΑ", "σοφία", true},    // Greek, two bytes per character
      {"Ärger", "ärgerx", false},  // one ends first
      {"ß", "SS", false},          // lower case of S is s, never ß
      {"ß", "ẞ", true},            // capital sharp s lower-cases to ß
      {"İ", "i", false},           // its lower case is two characters: it stays as it is
      {"İ", "İ", true},
      {"\u212A", "k", true},    // Kelvin sign lower-cases to k
      {"ı", "I", false},        // dotless i is its own lower case
      {"𐐀", "𐐨", true},         // Deseret, above U+FFFF
      {"\xFF", "\xFE", false},  // distinct invalid bytes are not both U+FFFD
      {"\xFF", "\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eq_ignore_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(eq_ignore_case(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(EqIgnoreCaseUtf16, Table) {
  const PairCase cases[] = {
      {"Mac-Mini", "mac-MINI", true},
      {"ÄRGER", "ärger", true},
      {"a", "ab", false},
      {"", "", true},
      {"Ordner.TXT", "ordner.txt", true},
      {"ß", "SS", false},  // upper case of ß is two characters: it stays as it is
      {"ß", "ẞ", false},
      {"ı", "I", true},        // dotless i upper-cases to I
      {"ſ", "s", true},        // long s upper-cases to S
      {"µ", "μ", true},        // micro sign and mu share the capital Μ
      {"\u212A", "k", false},  // Kelvin sign is already upper case
      {"İ", "i", false},
      {"𐐀", "𐐨", false},  // surrogates are compared unchanged
      {"𐐀", "𐐀", true},
      {"ᾀ", "ᾈ", false},  // upper case is two characters for both
      {"\xFF", "\xFE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eq_ignore_case_utf16(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(eq_ignore_case_utf16(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(ToLower, SingleCharacterFormsOnly) {
  EXPECT_EQ(to_lower_text("Studio"), "studio");
  EXPECT_EQ(to_lower_text("ÄRGER-Ω"), "ärger-ω");
  EXPECT_EQ(to_lower_text("İ"), "İ");
  EXPECT_EQ(to_lower_text("\u212AELVIN"), "kelvin");
  EXPECT_EQ(to_lower_text("𐐀x"), "𐐨x");
  EXPECT_EQ(to_lower_text("\x41\xFF\x42"), "\x61\xFF\x62");  // invalid bytes pass through
  EXPECT_EQ(to_lower_char(U'Σ'), U'σ');
  EXPECT_EQ(to_lower_char(U'ß'), U'ß');
}

TEST(Utf16Len, CountsUnits) {
  EXPECT_EQ(utf16_len(""), 0u);
  EXPECT_EQ(utf16_len("a😀"), 3u);
  EXPECT_EQ(utf16_len("äß€"), 3u);
  EXPECT_EQ(utf16_len("\xC3\x28"), 2u);  // an invalid byte is one U+FFFD
}

TEST(TruncateUtf16, KeepsWholeCharacters) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"a😀b", 2, "a"},  // the emoji does not fit in the one unit left
      {"a😀b", 3, "a😀"}, {"a😀b", 4, "a😀b"}, {"a😀b", 100, "a😀b"}, {"a😀b", 0, ""},
      {"😀", 1, ""},     {"äöü", 2, "äö"},  {"", 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_utf16(c.text, c.n), c.want) << c.text << " / " << c.n;
    EXPECT_LE(utf16_len(truncate_utf16(c.text, c.n)), c.n);
  }
}

TEST(Blank, AndTrim) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_TRUE(is_blank("\r\v\f\u00A0\u2003\u3000\u0085"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\u200B"));  // zero width space is not White_Space
  EXPECT_FALSE(is_blank("\xFF"));
  EXPECT_FALSE(is_blank(std::string_view("\0", 1)));

  EXPECT_EQ(trim_text("  a b\t\n"), "a b");
  EXPECT_EQ(trim_text("\u00A0\u3000Ä\u2003"), "Ä");
  EXPECT_EQ(trim_text(" \t "), "");
  EXPECT_EQ(trim_text(""), "");
  EXPECT_EQ(trim_text("x"), "x");
  EXPECT_EQ(trim_text("\u200Bx\u200B"), "\u200Bx\u200B");
}

TEST(DecodeText, ByteOrderMarks) {
  struct Case {
    std::string_view bytes;
    std::string_view want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"\xFF\xFE\x41\x00\x42\x00"sv, "AB"},
      {"\xEF\xBB\xBF\x41"sv, "A"},
      {"\xC3\x28"sv, "\uFFFD("},
      {"plain ä"sv, "plain ä"},
      {""sv, ""},
      {"\xEF\xBB\xBF"sv, ""},
      {"\xEF\xBB"sv, "\uFFFD\uFFFD"},            // a cut mark is not a mark
      {"\xFE\xFF\x00\x41\x00\xE4\x00"sv, "Aä"},  // big-endian, odd byte ignored
      {"\xFF\xFE\x41\x00\x42"sv, "A"},
      {"\xFF\xFE"sv, ""},
      {"\xFF\xFE\x3D\xD8\x00\xDE"sv, "😀"},  // surrogate pair
      {"\xFE\xFF\xD8\x3D\xDE\x00"sv, "😀"},
      {"\xFF\xFE\x3D\xD8\x41\x00"sv,
       "\uFFFD"
       "A"},  // lead without trail
      {"\xFF\xFE\x00\xDE\x41\x00"sv,
       "\uFFFD"
       "A"},                                      // trail without lead
      {"\xFF\xFE\x41\x00\x3D\xD8"sv, "A\uFFFD"},  // lead at the end
      {"\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE"sv, "\uFFFD😀"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "A"sv,
       "\uFEFF"
       "A"},                                     // only the first mark is dropped
      {"\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is invalid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace veldrune

namespace veldrune {
namespace {

std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_utf8(text, pos);
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Random texts built from pieces that sort differently in bytes and in UTF-16 units: the
// order must be the units' order for every pair.
TEST(LessUtf16, AgreesWithTheUnitsOrder) {
  const std::string pieces[] = {"a", "b", "Z", "\xc3\xa9", "\xed\x9f\xbf", "\xee\x80\x80",
                                "\xef\xbf\xbd", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
                                "\xf4\x8f\xbf\xbf", "/"};
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
  std::vector<std::string> texts{"", "a"};
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (std::uint32_t n = next() % 5; n > 0; --n) text += pieces[next() % std::size(pieces)];
    texts.push_back(text);
  }
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      ASSERT_EQ(less_utf16(a, b), utf16_of(a) < utf16_of(b)) << a << " | " << b;
    }
  }
  // The classic case: U+FFFD sorts after U+10000 in units, before it in bytes.
  EXPECT_TRUE(less_utf16("\xf0\x90\x80\x80", "\xef\xbf\xbd"));
  // Invalid bytes read as U+FFFD, so two texts that differ only there are equal.
  EXPECT_FALSE(less_utf16("a\xff", "a\xc3"));
  EXPECT_FALSE(less_utf16("a\xc3", "a\xff"));
  EXPECT_TRUE(less_utf16("a\xff", "a\xff!"));
}

}  // namespace
}  // namespace veldrune
