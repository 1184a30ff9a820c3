#include "daemon/platform/shortcut.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldrune {
namespace {

ParsedShortcut key(std::uint16_t vk, std::uint32_t modifiers = 0) {
  return {.kind = ParsedShortcut::kKey, .vk = vk, .modifiers = modifiers};
}
ParsedShortcut mouse(std::uint32_t button, std::uint32_t modifiers = 0) {
  return {.kind = ParsedShortcut::kMouseButton, .button = button, .modifiers = modifiers};
}
const ParsedShortcut kInvalid{};

TEST(ParseShortcut, TableOfTexts) {
  struct Case {
    std::string text;
    ParsedShortcut expected;
  };
  const std::vector<Case> cases = {
      // Letters, digits, modifiers and white space around parts.
      {"Ctrl + Alt + s", key(0x53, 3)},
      {"ctrl+alt+S", key(0x53, 3)},
      {"A", key(0x41)},
      {"z", key(0x5A)},
      {"0", key(0x30)},
      {"shift+9", key(0x39, 4)},
      {"CONTROL+Windows+Shift+Alt+Q", key(0x51, 15)},
      {"win+ctrl+ctrl+Q", key(0x51, 10)},
      {"\tctrl\u00A0+ a \n", key(0x41, 2)},
      {"hyper+A", key(0x41)},
      {"cmd+A", key(0x41)},
      {"+A", key(0x41)},
      // Mouse triggers.
      {"ctrl+shift+Mouse4", mouse(4, 6)},
      {"mousemiddle", mouse(3)},
      {"MOUSE3", mouse(3)},
      {"alt+mouse5", mouse(5, 1)},
      {"mouse1", kInvalid},
      {"mouse2", kInvalid},
      {"mouse6", kInvalid},
      // Function keys.
      {"F1", key(0x70)},
      {"f12", key(0x7B)},
      {"ctrl+F10", key(0x79, 2)},
      {"F13", kInvalid},
      {"F0", kInvalid},
      {"F05", kInvalid},
      {"F+1", key(0x31)},  // "F" is a modifier word that means nothing; "1" is the key
      {"F-1", kInvalid},
      {"F1x", kInvalid},
      {"F99999999999999999999", kInvalid},
      {"F", key(0x46)},
      // Named keys and punctuation.
      {"space", key(0x20)},
      {"Esc", key(0x1B)},
      {"escape", key(0x1B)},
      {"return", key(0x0D)},
      {"BACK", key(0x08)},
      {"del", key(0x2E)},
      {"prior", key(0x21)},
      {"next", key(0x22)},
      {"ArrowLeft", key(0x25)},
      {"down", key(0x28)},
      {"scroll", key(0x91)},
      {"break", key(0x13)},
      {"BrowserFavorites", key(0xAB)},
      {"MediaPlayPause", key(0xB3)},
      {"snapshot", key(0x2C)},
      {"~", key(0xC0)},
      {"`", key(0xC0)},
      {"ctrl+-", key(0xBD, 2)},
      {"=", key(0xBB)},
      {",", key(0xBC)},
      {".", key(0xBE)},
      {"/", key(0xBF)},
      {";", key(0xBA)},
      {"'", key(0xDE)},
      {"[", key(0xDB)},
      {"]", key(0xDD)},
      {"\\", key(0xDC)},
      {"backslash", key(0xDC)},
      // Unusable triggers.
      {"!", kInvalid},
      {"ctrl+", kInvalid},
      {"ctrl++", kInvalid},
      {"", kInvalid},
      {"   ", kInvalid},
      {"ctrl+alt", kInvalid},
      {"AB", kInvalid},
      {"\\\\", kInvalid},
      {"ä", kInvalid},
      {"space bar", kInvalid},
  };
  for (const auto& c : cases) {
    ParsedShortcut got = parse_shortcut(c.text);
    EXPECT_EQ(got, c.expected) << '"' << c.text << "\" gave " << shortcut_debug_text(got)
                               << ", expected " << shortcut_debug_text(c.expected);
  }
}

TEST(ShortcutModifierBit, WordsInAnyCase) {
  struct Case {
    std::string word;
    std::uint32_t bit;
  };
  const std::vector<Case> cases = {
      {"ctrl", 2},   {"Control", 2}, {"ALT", 1}, {"shift", 4}, {"Win", 8},   {"windows", 8},
      {"option", 0}, {"cmd", 0},     {"", 0},    {" ctrl", 0}, {"ctrl ", 0}, {"shiftt", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(shortcut_modifier_bit(c.word), c.bit) << c.word;
}

TEST(ShortcutDebugText, ShowsEveryField) {
  EXPECT_EQ(shortcut_debug_text(parse_shortcut("ctrl+alt+S")),
            "ParsedShortcut { kind: 0, vk: 0x53, button: 0, modifiers: 3 }");
}

}  // namespace
}  // namespace veldrune
