#include "daemon/linux/pending_platform_parts.hpp"

#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace veldrune::linux_pending {
namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string cased(std::string s, bool upper) {
  for (char& c : s) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 61> kNames{{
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
}};
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 6> kMoreNames{{
    {"'", 0xDE},
    {"BRACKETLEFT", 0xDB},
    {"[", 0xDB},
    {"BRACKETRIGHT", 0xDD},
    {"]", 0xDD},
    {"BACKSLASH", 0xDC},
}};

std::uint16_t key_of(const std::string& name) {
  if (name.size() == 1 && (std::isupper(static_cast<unsigned char>(name[0])) ||
                           std::isdigit(static_cast<unsigned char>(name[0])))) {
    return static_cast<std::uint16_t>(name[0]);
  }
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F' && name[1] != '0') {
    int n = 0;
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
      n = n * 10 + (name[i] - '0');
    }
    return (n >= 1 && n <= 12) ? static_cast<std::uint16_t>(0x6F + n) : 0;
  }
  if (name == "\\") return 0xDC;
  for (const auto& [word, vk] : kNames) {
    if (word == name) return vk;
  }
  for (const auto& [word, vk] : kMoreNames) {
    if (word == name) return vk;
  }
  return 0;
}

}  // namespace

std::uint32_t shortcut_modifier_bit(std::string_view word) {
  std::string w = cased(std::string(word), false);
  if (w == "ctrl" || w == "control") return 2;
  if (w == "alt") return 1;
  if (w == "shift") return 4;
  if (w == "win" || w == "windows") return 8;
  return 0;
}

ParsedShortcut parse_shortcut(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    parts.push_back(trim(text.substr(start, plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  ParsedShortcut parsed;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    parsed.modifiers |= shortcut_modifier_bit(parts[i]);
  std::string lower = cased(parts.back(), false);
  std::uint32_t button = lower == "mouse4"                               ? 4
                         : lower == "mouse5"                             ? 5
                         : (lower == "mousemiddle" || lower == "mouse3") ? 3
                                                                         : 0;
  if (button != 0) {
    parsed.kind = 1;
    parsed.button = button;
    return parsed;
  }
  std::uint16_t vk = key_of(cased(parts.back(), true));
  if (vk == 0) return ParsedShortcut{};
  parsed.kind = 0;
  parsed.vk = vk;
  return parsed;
}

PointerHide::Answer PointerHide::set_enabled(bool v) {
  enabled_ = v;
  return recompute();
}
PointerHide::Answer PointerHide::set_suppressed(bool v) {
  suppressed_ = v;
  until_moved_ = false;
  return recompute();
}
PointerHide::Answer PointerHide::set_hide_until_moved(bool v) {
  until_moved_ = v && !suppressed_;
  return recompute();
}
PointerHide::Answer PointerHide::on_mouse_moved() {
  if (!until_moved_) return kUnchanged;
  until_moved_ = false;
  return recompute();
}
PointerHide::Answer PointerHide::reset() {
  suppressed_ = until_moved_ = false;
  return recompute();
}
PointerHide::Answer PointerHide::recompute() {
  bool wanted = enabled_ && (suppressed_ || until_moved_);
  if (wanted == applied_) return kUnchanged;
  applied_ = wanted;
  return wanted ? kHide : kShow;
}

}  // namespace veldrune::linux_pending
