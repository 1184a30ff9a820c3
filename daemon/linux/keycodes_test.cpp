#include "daemon/linux/keycodes.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

struct KeycodeCase {
  const char* name;
  std::uint32_t x;
  WinKey win;
};

// X key codes of a standard PC keyboard (evdev + 8) against what Windows reports.
const KeycodeCase kCases[] = {
    {"A", 38, {0x41, 0x1E, false}},
    {"digit 1", 10, {0x31, 0x02, false}},
    {"Return", 36, {0x0D, 0x1C, false}},
    {"keypad Enter", 104, {0x0D, 0x1C, true}},
    {"left Control", 37, {0xA2, 0x1D, false}},
    {"right Control", 105, {0xA3, 0x1D, true}},
    {"right Alt", 108, {0xA5, 0x38, true}},
    {"left Win", 133, {0x5B, 0x5B, true}},
    {"Delete", 119, {0x2E, 0x53, true}},
    {"keypad dot", 91, {0x6E, 0x53, false}},
    {"F12", 96, {0x7B, 0x58, false}},
    {"F24", 202, {0x87, 0x76, false}},
    {"ISO key", 94, {0xE2, 0x56, false}},
    {"Menu", 135, {0x5D, 0x5D, true}},
    {"volume up", 123, {0xAF, 0x30, true}},
    {"keypad divide", 106, {0x6F, 0x35, true}},
};

TEST(Keycodes, BothDirectionsForKnownKeys) {
  for (const KeycodeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win_key_of_x(c.x), c.win);
    EXPECT_EQ(x_keycode_of_win(c.win.vk, c.win.scan, c.win.extended), c.x);
  }
}

// Any key we report must come back as the same key on the other side.
TEST(Keycodes, EveryReportedKeyRoundTrips) {
  int known = 0;
  for (std::uint32_t x = 0; x < 256; ++x) {
    auto win = win_key_of_x(x);
    if (!win) continue;
    ++known;
    EXPECT_EQ(x_keycode_of_win(win->vk, win->scan, win->extended), x) << "x key code " << x;
    EXPECT_EQ(x_keycode_of_win(win->vk, 0, win->extended), x) << "x key code " << x;
  }
  EXPECT_GT(known, 130);
}

TEST(Keycodes, FallbacksForKeysFromOtherComputers) {
  // VK with the wrong extended bit still finds its key.
  EXPECT_EQ(x_keycode_of_win(0x41, 0, true), 38u);
  // VK 0: the scan code and extended bit decide.
  EXPECT_EQ(x_keycode_of_win(0, 0x1D, true), 105u);
  EXPECT_EQ(x_keycode_of_win(0, 0x1D, false), 37u);
  // Generic Shift, Control and Alt become the left keys.
  EXPECT_EQ(x_keycode_of_win(0x10, 0, false), 50u);
  EXPECT_EQ(x_keycode_of_win(0x11, 0, false), 37u);
  EXPECT_EQ(x_keycode_of_win(0x12, 0, false), 64u);
  // Unknown numbers give no key.
  EXPECT_EQ(x_keycode_of_win(0x07, 0, false), std::nullopt);
  EXPECT_EQ(x_keycode_of_win(0xFFFF, 0xFFFF, true), std::nullopt);
  EXPECT_EQ(x_keycode_of_win(0, 0, false), std::nullopt);
  EXPECT_EQ(win_key_of_x(0), std::nullopt);
  EXPECT_EQ(win_key_of_x(0xFFFFFFFF), std::nullopt);
}

TEST(Keycodes, Modifiers) {
  EXPECT_EQ(modifier_bit_of_x(64), 1u);   // left Alt
  EXPECT_EQ(modifier_bit_of_x(105), 2u);  // right Control
  EXPECT_EQ(modifier_bit_of_x(62), 4u);   // right Shift
  EXPECT_EQ(modifier_bit_of_x(134), 8u);  // right Win
  EXPECT_EQ(modifier_bit_of_x(38), 0u);
  EXPECT_TRUE(is_modifier_x(66));   // Caps Lock
  EXPECT_FALSE(is_modifier_x(77));  // Num Lock
  EXPECT_FALSE(is_modifier_x(3));
}

}  // namespace
}  // namespace veldrune
