// Global shortcut texts such as "ctrl+alt+S" or "shift+mouse4". Keys are named by Windows
// virtual-key codes, so one text means the same physical key on every computer. These are
// the only rules for reading a shortcut text; whatever edits shortcuts follows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veldrune {

inline constexpr std::uint32_t kModifierAlt = 1;  // Option
inline constexpr std::uint32_t kModifierControl = 2;
inline constexpr std::uint32_t kModifierShift = 4;
inline constexpr std::uint32_t kModifierWin = 8;  // Command

struct ParsedShortcut {
  enum Kind : std::uint16_t { kKey = 0, kMouseButton = 1, kInvalid = 2 };

  std::uint16_t kind = kInvalid;  // an invalid shortcut never matches
  std::uint16_t vk = 0;           // kKey: the Windows virtual-key code
  std::uint32_t button = 0;       // kMouseButton: 3, 4 or 5
  std::uint32_t modifiers = 0;    // kModifier* bits; a match needs exactly this set

  friend bool operator==(const ParsedShortcut&, const ParsedShortcut&) = default;
};

// Parts split at "+" and trimmed; the last names the key or mouse button, the others are
// modifier words (a word that is no modifier is ignored). Never fails: an unusable trigger,
// an empty one included ("ctrl+", "ctrl++"), gives kInvalid with all other fields 0.
ParsedShortcut parse_shortcut(std::string_view text);

// The bit of one modifier word ("ctrl", "control", "alt", "shift", "win", "windows", in any
// case); 0 for any other word.
std::uint32_t shortcut_modifier_bit(std::string_view word);

// "ParsedShortcut { kind: 0, vk: 0x53, button: 0, modifiers: 3 }", for diagnostics.
std::string shortcut_debug_text(const ParsedShortcut& shortcut);

}  // namespace veldrune
