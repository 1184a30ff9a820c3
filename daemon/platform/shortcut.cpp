#include "daemon/platform/shortcut.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/text.hpp"
#include "core/text_parts.hpp"

namespace veldrune {
namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

constexpr std::pair<std::string_view, std::uint16_t> kNamedKeys[] = {
    {"SPACE", 0x20},
    {"ESC", 0x1B},
    {"ESCAPE", 0x1B},
    {"ENTER", 0x0D},
    {"RETURN", 0x0D},
    {"TAB", 0x09},
    {"BACKSPACE", 0x08},
    {"BACK", 0x08},
    {"INSERT", 0x2D},
    {"DELETE", 0x2E},
    {"DEL", 0x2E},
    {"HOME", 0x24},
    {"END", 0x23},
    {"PAGEUP", 0x21},
    {"PRIOR", 0x21},
    {"PAGEDOWN", 0x22},
    {"NEXT", 0x22},
    {"LEFT", 0x25},
    {"ARROWLEFT", 0x25},
    {"UP", 0x26},
    {"ARROWUP", 0x26},
    {"RIGHT", 0x27},
    {"ARROWRIGHT", 0x27},
    {"DOWN", 0x28},
    {"ARROWDOWN", 0x28},
    {"SCROLLLOCK", 0x91},
    {"SCROLL", 0x91},
    {"PAUSE", 0x13},
    {"BREAK", 0x13},
    {"BROWSERBACK", 0xA6},
    {"BROWSERFORWARD", 0xA7},
    {"BROWSERREFRESH", 0xA8},
    {"BROWSERSTOP", 0xA9},
    {"BROWSERSEARCH", 0xAA},
    {"BROWSERFAVORITES", 0xAB},
    {"BROWSERHOME", 0xAC},
    {"VOLUMEMUTE", 0xAD},
    {"VOLUMEDOWN", 0xAE},
    {"VOLUMEUP", 0xAF},
    {"MEDIANEXT", 0xB0},
    {"MEDIAPREVIOUS", 0xB1},
    {"MEDIASTOP", 0xB2},
    {"MEDIAPLAYPAUSE", 0xB3},
    {"PRINTSCREEN", 0x2C},
    {"SNAPSHOT", 0x2C},
    {"GRAVE", 0xC0},
    {"`", 0xC0},
    {"~", 0xC0},
    {"MINUS", 0xBD},
    {"-", 0xBD},
    {"EQUAL", 0xBB},
    {"=", 0xBB},
    {"COMMA", 0xBC},
    {",", 0xBC},
    {"PERIOD", 0xBE},
    {".", 0xBE},
    {"SLASH", 0xBF},
    {"/", 0xBF},
    {"SEMICOLON", 0xBA},
    {";", 0xBA},
    {"QUOTE", 0xDE},
    {"'", 0xDE},
    {"BRACKETLEFT", 0xDB},
    {"[", 0xDB},
    {"BRACKETRIGHT", 0xDD},
    {"]", 0xDD},
    {"BACKSLASH", 0xDC},
    {"\\", 0xDC},
};

// The virtual-key code of an upper-cased key name.
std::optional<std::uint16_t> key_code(std::string_view name) {
  if (name.size() == 1) {
    char c = name[0];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint16_t>(c);
  }
  if (name.size() >= 2 && name[0] == 'F' && name[1] >= '1' && name[1] <= '9') {
    auto number = parse_decimal<std::uint32_t>(name.substr(1));
    if (number && *number >= 1 && *number <= 12) {
      return static_cast<std::uint16_t>(0x6F + *number);
    }
  }
  for (const auto& [key, vk] : kNamedKeys) {
    if (key == name) return vk;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> mouse_button(std::string_view trigger) {
  std::string lower = ascii_lower(trigger);
  if (lower == "mouse4") return 4;
  if (lower == "mouse5") return 5;
  if (lower == "mousemiddle" || lower == "mouse3") return 3;
  return std::nullopt;
}

}  // namespace

std::uint32_t shortcut_modifier_bit(std::string_view word) {
  std::string lower = ascii_lower(word);
  if (lower == "ctrl" || lower == "control") return kModifierControl;
  if (lower == "alt") return kModifierAlt;
  if (lower == "shift") return kModifierShift;
  if (lower == "win" || lower == "windows") return kModifierWin;
  return 0;
}

ParsedShortcut parse_shortcut(std::string_view text) {
  std::vector<std::string_view> parts = split_at(text, '+');
  for (auto& part : parts) part = trim_view(part);
  std::string_view trigger = parts.back();

  std::uint32_t modifiers = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) modifiers |= shortcut_modifier_bit(parts[i]);

  if (auto button = mouse_button(trigger)) {
    return {.kind = ParsedShortcut::kMouseButton, .button = *button, .modifiers = modifiers};
  }
  if (auto vk = key_code(ascii_upper(trigger))) {
    return {.kind = ParsedShortcut::kKey, .vk = *vk, .modifiers = modifiers};
  }
  return {};
}

std::string shortcut_debug_text(const ParsedShortcut& shortcut) {
  return fmt::format("ParsedShortcut {{ kind: {}, vk: 0x{:02X}, button: {}, modifiers: {} }}",
                     shortcut.kind, shortcut.vk, shortcut.button, shortcut.modifiers);
}

}  // namespace veldrune
