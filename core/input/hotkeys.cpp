#include "core/input/hotkeys.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>

#include "core/text.hpp"

namespace veldrune {
namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Parts split at "+", blanks trimmed, empty parts dropped.
std::vector<std::string> shortcut_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    std::string part = trim_text(text.substr(start, plus - start));
    if (!part.empty()) parts.push_back(std::move(part));
    start = plus + 1;
  }
  return parts;
}

std::uint8_t modifier_of(std::string_view part) {
  std::string word = ascii_lower(part);
  if (word == "ctrl" || word == "control") return 1;
  if (word == "alt") return 2;
  if (word == "shift") return 4;
  if (word == "win" || word == "windows") return 8;
  return 0;
}

struct NamedKey {
  const char* name;
  std::uint16_t code;
};
constexpr NamedKey kNamedKeys[] = {
    {"SCROLLLOCK", 0x91}, {"SCROLL", 0x91},    {"PAUSE", 0x13},       {"BREAK", 0x13},
    {"INSERT", 0x2D},     {"INS", 0x2D},       {"DELETE", 0x2E},      {"DEL", 0x2E},
    {"HOME", 0x24},       {"END", 0x23},       {"PAGEUP", 0x21},      {"PRIOR", 0x21},
    {"PAGEDOWN", 0x22},   {"NEXT", 0x22},      {"LEFT", 0x25},        {"UP", 0x26},
    {"RIGHT", 0x27},      {"DOWN", 0x28},      {"ESC", 0x1B},         {"ESCAPE", 0x1B},
    {"SPACE", 0x20},      {"TAB", 0x09},       {"ENTER", 0x0D},       {"RETURN", 0x0D},
    {"BACK", 0x08},       {"BACKSPACE", 0x08}, {"NUMLOCK", 0x90},     {"CAPSLOCK", 0x14},
    {"CAPITAL", 0x14},    {"SNAPSHOT", 0x2C},  {"PRINTSCREEN", 0x2C},
};

}  // namespace

bool is_mouse_shortcut(std::string_view text) {
  return ascii_lower(text).find("mouse") != std::string::npos;
}

std::string normalize_mouse_shortcut(std::string_view text) {
  std::vector<std::string> parts = shortcut_parts(text);
  std::vector<std::string> words;
  constexpr std::pair<std::uint8_t, const char*> kWords[] = {
      {1, "Ctrl"}, {2, "Alt"}, {4, "Shift"}, {8, "Win"}};
  for (auto [bit, word] : kWords) {
    if (std::any_of(parts.begin(), parts.end(),
                    [bit](const std::string& p) { return modifier_of(p) == bit; })) {
      words.emplace_back(word);
    }
  }
  std::string trigger;
  for (const std::string& p : parts) {
    std::string lower = ascii_lower(p);
    if (lower.rfind("mouse", 0) != 0) continue;
    if (lower == "mouse3" || lower == "mousemiddle") {
      trigger = "MouseMiddle";
    } else if (lower == "mouse4") {
      trigger = "Mouse4";
    } else if (lower == "mouse5") {
      trigger = "Mouse5";
    } else {
      trigger = p;
    }
    break;
  }
  words.push_back(trigger);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? "+" : "") + words[i];
  return out;
}

std::optional<std::uint16_t> hotkey_trigger_code(std::string_view name) {
  std::string upper = ascii_upper(name);
  if (upper.size() == 1 && (std::isdigit(static_cast<unsigned char>(upper[0])) ||
                            (upper[0] >= 'A' && upper[0] <= 'Z'))) {
    return static_cast<std::uint16_t>(upper[0]);
  }
  if (upper.size() > 1 && upper[0] == 'F' &&
      std::all_of(upper.begin() + 1, upper.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    unsigned n = 0;
    auto [end, error] = std::from_chars(upper.data() + 1, upper.data() + upper.size(), n);
    if (error != std::errc() || n < 1 || n > 24) return std::nullopt;
    return static_cast<std::uint16_t>(0x6F + n);
  }
  for (const NamedKey& k : kNamedKeys) {
    if (upper == k.name) return k.code;
  }
  return std::nullopt;
}

std::vector<KeyChord> parse_key_chords(const std::vector<std::pair<std::string, bool>>& items) {
  std::vector<KeyChord> chords;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [text, mouse] = items[i];
    if (mouse) continue;
    std::vector<std::string> parts = shortcut_parts(text);
    if (parts.empty()) continue;
    std::uint8_t modifiers = 0;
    for (std::size_t p = 0; p + 1 < parts.size(); ++p) modifiers |= modifier_of(parts[p]);
    auto key = hotkey_trigger_code(parts.back());
    if (!key) continue;
    chords.push_back({*key, modifiers, i});
  }
  return chords;
}

std::vector<HotkeyBinding> build_hotkey_bindings(const HotkeySettings& settings) {
  std::vector<HotkeyBinding> bindings;
  auto canonical = [](const std::string& text) {
    return is_mouse_shortcut(text) ? normalize_mouse_shortcut(text) : text;
  };
  if (settings.enabled) {
    if (!is_blank(settings.quick_switch)) {
      bindings.push_back({canonical(settings.quick_switch),
                          {HotkeyAction::kQuickSwitch, is_mouse_shortcut(settings.quick_switch)}});
    }
    for (const auto& [node_id, text] : settings.node_hotkeys) {
      if (is_blank(text)) continue;
      bindings.push_back({canonical(text), {HotkeyAction::kSwitchTo, false, node_id}});
    }
  }
  if (settings.layout_includes_this) {
    auto add_unless_bound = [&](const std::string& text, HotkeyAction::Kind kind) {
      if (is_blank(text)) return;
      bool bound = std::any_of(bindings.begin(), bindings.end(), [&](const HotkeyBinding& b) {
        return eq_ignore_ascii_case(b.text, text);
      });
      if (!bound) bindings.push_back({text, {kind}});
    };
    add_unless_bound(settings.keep_local, HotkeyAction::kKeepLocal);
    add_unless_bound(settings.find_pointer, HotkeyAction::kFindPointer);
  }
  return bindings;
}

std::optional<std::string> quick_switch_target(QuickSwitchInputs inputs) {
  std::vector<std::string>& order = inputs.discovered;
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return less_utf16(to_upper_utf16(a), to_upper_utf16(b));
  });
  if (inputs.focus_is_local) {
    if (order.empty()) return std::nullopt;
    return order.front();
  }
  if (inputs.mouse || !inputs.holder) return inputs.own_node_id;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (eq_ignore_case(order[i], *inputs.holder)) {
      return i + 1 < order.size() ? order[i + 1] : inputs.own_node_id;
    }
  }
  return inputs.own_node_id;
}

}  // namespace veldrune
