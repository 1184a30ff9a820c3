#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace veldrune {
namespace {

std::string decoded(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                    Base64Padding padding = Base64Padding::required) {
  auto bytes = base64_decode(text, alphabet, padding);
  if (!bytes) return "error: " + bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(decoded(text), bytes);
  }
}

TEST(Base64, AlphabetsAndUnpaddedForm) {
  const std::string bytes = "\xFB\xFF\xBF";  // uses the two alphabet-specific characters
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64_encode(bytes, Base64Alphabet::url_safe), "-_-_");
  EXPECT_EQ(base64_encode("f", Base64Alphabet::url_safe, Base64Padding::none), "Zg");
  EXPECT_EQ(base64_encode("fo", Base64Alphabet::url_safe, Base64Padding::none), "Zm8");
  EXPECT_EQ(decoded("-_-_", Base64Alphabet::url_safe), bytes);
  EXPECT_EQ(decoded("Zm8", Base64Alphabet::url_safe, Base64Padding::none), "fo");
}

TEST(Base64, StrictDecoderRefusesEveryNonCanonicalText) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::string error;
  };
  constexpr auto kStd = Base64Alphabet::standard;
  constexpr auto kUrl = Base64Alphabet::url_safe;
  constexpr auto kPad = Base64Padding::required;
  constexpr auto kNone = Base64Padding::none;
  const Case cases[] = {
      {"Zg", kStd, kPad, "Invalid length"},     // padding missing
      {"Zg=", kStd, kPad, "Invalid length"},    // padding short
      {"Zg===", kStd, kPad, "Invalid length"},  // padding long
      {"Zm8==", kStd, kPad, "Invalid length"},
      {"Zm9v====", kStd, kPad, "Invalid length"},   // a whole group of padding
      {"Zm8=Zm8=", kStd, kPad, "Invalid padding"},  // padding in the middle
      {"=Zg=", kStd, kPad, "Invalid padding"},
      {"Z===", kStd, kPad, "Invalid length"},         // one character cannot hold a byte
      {"Zh==", kStd, kPad, "Invalid trailing bits"},  // "f" is Zg==; h leaves a bit set
      {"Zm9=", kStd, kPad, "Invalid trailing bits"},
      {"Zm 9v", kStd, kPad, "Invalid length"},
      {"Zm9v\n", kStd, kPad, "Invalid length"},
      {" Zm9", kStd, kPad, "Invalid character"},
      {"Zm-v", kStd, kPad, "Invalid character"},  // URL-safe character in standard text
      {"Zm+v", kUrl, kPad, "Invalid character"},
      {"Zm\xC3\xA9", kStd, kPad, "Invalid character"},
      {"Zg==", kUrl, kNone, "Invalid padding"},  // no "=" at all without padding
      {"Zm9vY", kUrl, kNone, "Invalid length"},
      {"Zh", kUrl, kNone, "Invalid trailing bits"},
  };
  for (const Case& c : cases) {
    auto result = base64_decode(c.text, c.alphabet, c.padding);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

// Strictness means a text decodes only when it is exactly what the encoder writes, so
// decoding then encoding must give the text back, and every byte string must round-trip.
TEST(Base64, RandomTextsDecodeOnlyWhenCanonical) {
  std::mt19937 rng(1234);
  const std::string chars = "ABCDZabyz0189+/-_= \n*";
  for (int i = 0; i < 5000; ++i) {
    std::string text(rng() % 13, ' ');
    for (char& c : text) c = chars[rng() % chars.size()];
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
      for (auto padding : {Base64Padding::required, Base64Padding::none}) {
        auto bytes = base64_decode(text, alphabet, padding);
        if (bytes) {
          EXPECT_EQ(base64_encode(*bytes, alphabet, padding), text);
        }
      }
    }
  }
  for (std::size_t size = 0; size < 70; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
      for (auto padding : {Base64Padding::required, Base64Padding::none}) {
        EXPECT_EQ(base64_decode(base64_encode(bytes, alphabet, padding), alphabet, padding), bytes);
      }
    }
  }
}

}  // namespace
}  // namespace veldrune
