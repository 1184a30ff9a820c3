#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace veldrune {
namespace {

// The checks and the count skip ASCII eight bytes at a time: a sequence is found wherever it
// sits in or across those words, and at the very end.
TEST(Utf8, ChecksFindASequenceAtEveryPlaceInTheText) {
  struct Case {
    const char* what;
    std::string sequence;
    bool valid;
    std::size_t units;  // UTF-16 code units of the sequence, once made valid
  };
  const Case cases[] = {
      {"two-byte character", "\xC3\xA9", true, 1},
      {"four-byte character", "\xF0\x9F\x98\x80", true, 2},
      {"a literal replacement character", "\xEF\xBF\xBD", true, 1},
      {"a lone continuation byte", "\x80", false, 1},
      {"a cut three-byte character", "\xE2\x82", false, 2},
      {"an overlong slash", "\xC0\xAF", false, 2},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 18; ++at) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(at));
      const std::string text = std::string(at, 'a') + c.sequence + std::string(18 - at, 'b');
      EXPECT_FALSE(is_ascii(text));
      EXPECT_EQ(is_valid_utf8(text), c.valid);
      EXPECT_TRUE(is_valid_utf8(sanitize_utf8(text)));
      EXPECT_EQ(utf16_len(sanitize_utf8(text)), 18 + c.units);
      const std::string at_end = std::string(at, 'a') + c.sequence;
      EXPECT_EQ(is_valid_utf8(at_end), c.valid);
    }
  }
  for (std::size_t size : {0, 1, 7, 8, 9, 16, 17}) {
    const std::string plain(size, '~');
    EXPECT_TRUE(is_ascii(plain)) << size;
    EXPECT_TRUE(is_valid_utf8(plain)) << size;
    EXPECT_FALSE(is_ascii(plain + "\xFF")) << size;
  }
}

}  // namespace
}  // namespace veldrune
