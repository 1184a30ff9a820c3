// Global shortcuts as the engine binds them: which texts are mouse shortcuts, the canonical
// form handed to the platform, the key chords that the capture callback matches while the
// keyboard drives another computer, the actions, and the order quick switch walks through.
// Modifier bits here follow the capture callback: Ctrl 1, Alt 2, Shift 4, Win 8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldrune {

// The lower-cased text contains "mouse".
bool is_mouse_shortcut(std::string_view text);
// Ctrl, Alt, Shift and Win in that order (each once, when named anywhere), then the first part
// beginning with "mouse" ("MouseMiddle", "Mouse4", "Mouse5", else as written), joined by "+".
std::string normalize_mouse_shortcut(std::string_view text);
// The virtual-key code of a trigger name (letters, digits, F1..F24 and the named keys).
std::optional<std::uint16_t> hotkey_trigger_code(std::string_view name);

struct KeyChord {
  std::uint16_t key = 0;
  std::uint8_t modifiers = 0;
  std::size_t binding = 0;  // position in the binding table
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};
// One chord per item that is a key shortcut with a known trigger; positions count every item.
std::vector<KeyChord> parse_key_chords(const std::vector<std::pair<std::string, bool>>& items);

struct HotkeyAction {
  enum Kind : std::uint8_t { kQuickSwitch, kOpenSettings, kSwitchTo, kKeepLocal, kFindPointer };
  Kind kind = kQuickSwitch;
  bool mouse = false;    // kQuickSwitch: its shortcut is a mouse shortcut
  std::string node_id{};  // kSwitchTo
  friend bool operator==(const HotkeyAction&, const HotkeyAction&) = default;
};

struct HotkeyBinding {
  std::string text;  // as handed to the platform
  HotkeyAction action;
  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// What the bindings are built from.
struct HotkeySettings {
  bool enabled = true;              // EnableGlobalHotkeys
  std::string quick_switch;         // QuickSwitchHotkey
  std::vector<std::pair<std::string, std::string>> node_hotkeys;  // node id, shortcut
  bool layout_includes_this = false;
  std::string keep_local;     // the layout's keep_local_shortcut
  std::string find_pointer;   // the layout's find_pointer_shortcut
};
std::vector<HotkeyBinding> build_hotkey_bindings(const HotkeySettings& settings);

// Quick switch: the computer to switch to, or none. The order runs this computer, then the
// discovered computers by node id (upper-cased per character), then this computer again.
struct QuickSwitchInputs {
  std::string own_node_id;
  std::vector<std::string> discovered;  // node ids of the group table
  bool focus_is_local = false;
  std::optional<std::string> holder;
  bool mouse = false;
};
std::optional<std::string> quick_switch_target(QuickSwitchInputs inputs);

}  // namespace veldrune
