#include "daemon/linux/keycodes.hpp"

#include <linux/input-event-codes.h>

#include <array>

namespace veldrune {
namespace {

// X adds 8 to every evdev code.
constexpr std::uint32_t kEvdevOffset = 8;

struct Row {
  std::uint16_t evdev;
  std::uint16_t vk;
  std::uint16_t scan;
  bool ext;
};

// Order matters where two rows share a VK or a scan code: the first one wins.
constexpr std::array kRows = std::to_array<Row>({
    {KEY_A, 0x41, 0x1E, false},
    {KEY_B, 0x42, 0x30, false},
    {KEY_C, 0x43, 0x2E, false},
    {KEY_D, 0x44, 0x20, false},
    {KEY_E, 0x45, 0x12, false},
    {KEY_F, 0x46, 0x21, false},
    {KEY_G, 0x47, 0x22, false},
    {KEY_H, 0x48, 0x23, false},
    {KEY_I, 0x49, 0x17, false},
    {KEY_J, 0x4A, 0x24, false},
    {KEY_K, 0x4B, 0x25, false},
    {KEY_L, 0x4C, 0x26, false},
    {KEY_M, 0x4D, 0x32, false},
    {KEY_N, 0x4E, 0x31, false},
    {KEY_O, 0x4F, 0x18, false},
    {KEY_P, 0x50, 0x19, false},
    {KEY_Q, 0x51, 0x10, false},
    {KEY_R, 0x52, 0x13, false},
    {KEY_S, 0x53, 0x1F, false},
    {KEY_T, 0x54, 0x14, false},
    {KEY_U, 0x55, 0x16, false},
    {KEY_V, 0x56, 0x2F, false},
    {KEY_W, 0x57, 0x11, false},
    {KEY_X, 0x58, 0x2D, false},
    {KEY_Y, 0x59, 0x15, false},
    {KEY_Z, 0x5A, 0x2C, false},
    {KEY_1, 0x31, 0x02, false},
    {KEY_2, 0x32, 0x03, false},
    {KEY_3, 0x33, 0x04, false},
    {KEY_4, 0x34, 0x05, false},
    {KEY_5, 0x35, 0x06, false},
    {KEY_6, 0x36, 0x07, false},
    {KEY_7, 0x37, 0x08, false},
    {KEY_8, 0x38, 0x09, false},
    {KEY_9, 0x39, 0x0A, false},
    {KEY_0, 0x30, 0x0B, false},
    {KEY_MINUS, 0xBD, 0x0C, false},
    {KEY_EQUAL, 0xBB, 0x0D, false},
    {KEY_LEFTBRACE, 0xDB, 0x1A, false},
    {KEY_RIGHTBRACE, 0xDD, 0x1B, false},
    {KEY_BACKSLASH, 0xDC, 0x2B, false},
    {KEY_SEMICOLON, 0xBA, 0x27, false},
    {KEY_APOSTROPHE, 0xDE, 0x28, false},
    {KEY_GRAVE, 0xC0, 0x29, false},
    {KEY_COMMA, 0xBC, 0x33, false},
    {KEY_DOT, 0xBE, 0x34, false},
    {KEY_SLASH, 0xBF, 0x35, false},
    {KEY_102ND, 0xE2, 0x56, false},
    {KEY_ENTER, 0x0D, 0x1C, false},
    {KEY_TAB, 0x09, 0x0F, false},
    {KEY_SPACE, 0x20, 0x39, false},
    {KEY_BACKSPACE, 0x08, 0x0E, false},
    {KEY_ESC, 0x1B, 0x01, false},
    {KEY_DELETE, 0x2E, 0x53, true},
    {KEY_INSERT, 0x2D, 0x52, true},
    {KEY_HOME, 0x24, 0x47, true},
    {KEY_END, 0x23, 0x4F, true},
    {KEY_PAGEUP, 0x21, 0x49, true},
    {KEY_PAGEDOWN, 0x22, 0x51, true},
    {KEY_LEFT, 0x25, 0x4B, true},
    {KEY_RIGHT, 0x27, 0x4D, true},
    {KEY_DOWN, 0x28, 0x50, true},
    {KEY_UP, 0x26, 0x48, true},
    {KEY_COMPOSE, 0x5D, 0x5D, true},
    {KEY_LEFTSHIFT, 0xA0, 0x2A, false},
    {KEY_RIGHTSHIFT, 0xA1, 0x36, false},
    {KEY_LEFTCTRL, 0xA2, 0x1D, false},
    {KEY_RIGHTCTRL, 0xA3, 0x1D, true},
    {KEY_LEFTALT, 0xA4, 0x38, false},
    {KEY_RIGHTALT, 0xA5, 0x38, true},
    {KEY_LEFTMETA, 0x5B, 0x5B, true},
    {KEY_RIGHTMETA, 0x5C, 0x5C, true},
    {KEY_CAPSLOCK, 0x14, 0x3A, false},
    {KEY_F1, 0x70, 0x3B, false},
    {KEY_F2, 0x71, 0x3C, false},
    {KEY_F3, 0x72, 0x3D, false},
    {KEY_F4, 0x73, 0x3E, false},
    {KEY_F5, 0x74, 0x3F, false},
    {KEY_F6, 0x75, 0x40, false},
    {KEY_F7, 0x76, 0x41, false},
    {KEY_F8, 0x77, 0x42, false},
    {KEY_F9, 0x78, 0x43, false},
    {KEY_F10, 0x79, 0x44, false},
    {KEY_F11, 0x7A, 0x57, false},
    {KEY_F12, 0x7B, 0x58, false},
    {KEY_F13, 0x7C, 0x64, false},
    {KEY_F14, 0x7D, 0x65, false},
    {KEY_F15, 0x7E, 0x66, false},
    {KEY_F16, 0x7F, 0x67, false},
    {KEY_F17, 0x80, 0x68, false},
    {KEY_F18, 0x81, 0x69, false},
    {KEY_F19, 0x82, 0x6A, false},
    {KEY_F20, 0x83, 0x6B, false},
    {KEY_F21, 0x84, 0x6C, false},
    {KEY_F22, 0x85, 0x6D, false},
    {KEY_F23, 0x86, 0x6E, false},
    {KEY_F24, 0x87, 0x76, false},
    {KEY_KP0, 0x60, 0x52, false},
    {KEY_KP1, 0x61, 0x4F, false},
    {KEY_KP2, 0x62, 0x50, false},
    {KEY_KP3, 0x63, 0x51, false},
    {KEY_KP4, 0x64, 0x4B, false},
    {KEY_KP5, 0x65, 0x4C, false},
    {KEY_KP6, 0x66, 0x4D, false},
    {KEY_KP7, 0x67, 0x47, false},
    {KEY_KP8, 0x68, 0x48, false},
    {KEY_KP9, 0x69, 0x49, false},
    {KEY_KPDOT, 0x6E, 0x53, false},
    {KEY_KPASTERISK, 0x6A, 0x37, false},
    {KEY_KPPLUS, 0x6B, 0x4E, false},
    {KEY_KPMINUS, 0x6D, 0x4A, false},
    {KEY_KPSLASH, 0x6F, 0x35, true},
    {KEY_KPENTER, 0x0D, 0x1C, true},
    {KEY_KPEQUAL, 0x92, 0x59, false},
    {KEY_NUMLOCK, 0x90, 0x45, true},
    {KEY_VOLUMEUP, 0xAF, 0x30, true},
    {KEY_VOLUMEDOWN, 0xAE, 0x2E, true},
    {KEY_MUTE, 0xAD, 0x20, true},
    // Keys a PC keyboard has and shortcuts can name.
    {KEY_SYSRQ, 0x2C, 0x37, true},
    {KEY_SCROLLLOCK, 0x91, 0x46, false},
    {KEY_PAUSE, 0x13, 0x45, false},
    {KEY_NEXTSONG, 0xB0, 0x19, true},
    {KEY_PREVIOUSSONG, 0xB1, 0x10, true},
    {KEY_STOPCD, 0xB2, 0x24, true},
    {KEY_PLAYPAUSE, 0xB3, 0x22, true},
    {KEY_BACK, 0xA6, 0x6A, true},
    {KEY_FORWARD, 0xA7, 0x69, true},
    {KEY_REFRESH, 0xA8, 0x67, true},
    {KEY_STOP, 0xA9, 0x68, true},
    {KEY_SEARCH, 0xAA, 0x65, true},
    {KEY_BOOKMARKS, 0xAB, 0x66, true},
    {KEY_HOMEPAGE, 0xAC, 0x32, true},
});

// Generic VKs that another computer may send instead of a left/right one.
struct Generic {
  std::uint16_t vk;
  std::uint16_t evdev;
};
constexpr std::array kGeneric = std::to_array<Generic>({
    {0x10, KEY_LEFTSHIFT},
    {0x11, KEY_LEFTCTRL},
    {0x12, KEY_LEFTALT},
    {0x03, KEY_PAUSE},
});

std::uint32_t x_of(std::uint16_t evdev) { return evdev + kEvdevOffset; }

template <class Pred>
std::optional<std::uint32_t> first_row(Pred pred) {
  for (const Row& row : kRows) {
    if (pred(row)) return x_of(row.evdev);
  }
  return std::nullopt;
}

}  // namespace

std::optional<WinKey> win_key_of_x(std::uint32_t x_keycode) {
  for (const Row& row : kRows) {
    if (x_of(row.evdev) == x_keycode) return WinKey{row.vk, row.scan, row.ext};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> x_keycode_of_win(std::uint16_t vk, std::uint16_t scan, bool extended) {
  if (vk != 0) {
    if (auto x = first_row([&](const Row& r) { return r.vk == vk && r.ext == extended; })) return x;
    if (auto x = first_row([&](const Row& r) { return r.vk == vk; })) return x;
  }
  if (scan != 0) {
    if (auto x = first_row([&](const Row& r) { return r.scan == scan && r.ext == extended; })) {
      return x;
    }
  }
  if (vk != 0) {
    for (const Generic& g : kGeneric) {
      if (g.vk == vk) return x_of(g.evdev);
    }
  }
  return std::nullopt;
}

std::uint32_t modifier_bit_of_x(std::uint32_t x_keycode) {
  switch (x_keycode - kEvdevOffset) {
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
      return 1;
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
      return 2;
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
      return 4;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
      return 8;
    default:
      return 0;
  }
}

bool is_modifier_x(std::uint32_t x_keycode) {
  return modifier_bit_of_x(x_keycode) != 0 || x_keycode == x_of(KEY_CAPSLOCK);
}

}  // namespace veldrune
