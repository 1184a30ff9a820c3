// Key codes between the X server (evdev code + 8) and the Windows virtual-key and scan codes
// that travel between computers. One table serves both directions.
#pragma once

#include <cstdint>
#include <optional>

namespace veldrune {

struct WinKey {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  bool extended = false;
  friend bool operator==(const WinKey&, const WinKey&) = default;
};

// The first table row with this X key code; none for keys we do not forward.
std::optional<WinKey> win_key_of_x(std::uint32_t x_keycode);

// The X key code for a key from another computer: the first row matching VK and extended
// bit, else VK alone, else scan code and extended bit (scan code not 0), else a generic
// modifier VK (Shift, Control, Alt) or Cancel; VK 0 skips the VK rules.
std::optional<std::uint32_t> x_keycode_of_win(std::uint16_t vk, std::uint16_t scan, bool extended);

// Shortcut modifier bit of a modifier key (1 Alt, 2 Control, 4 Shift, 8 Win), 0 otherwise.
std::uint32_t modifier_bit_of_x(std::uint32_t x_keycode);

// Shift, Control, Alt, Win (left or right) and Caps Lock: keys that never trigger a shortcut.
bool is_modifier_x(std::uint32_t x_keycode);

}  // namespace veldrune
