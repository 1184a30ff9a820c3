#include "core/input/hotkeys.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

TEST(Hotkeys, ChordsFromShortcutTexts) {
  struct Case {
    const char* text;
    std::optional<KeyChord> chord;
  };
  const Case cases[] = {
      {"Ctrl+Alt+S", KeyChord{0x53, 3, 0}},
      {"shift+f12", KeyChord{0x7B, 4, 0}},
      {"control+windows+Q", KeyChord{0x51, 9, 0}},
      {"Hyper+Q", KeyChord{0x51, 0, 0}},
      {" ctrl + + 7 ", KeyChord{0x37, 1, 0}},
      {"F24", KeyChord{0x87, 0, 0}},
      {"F", KeyChord{0x46, 0, 0}},
      {"ScrollLock", KeyChord{0x91, 0, 0}},
      {"alt+PrintScreen", KeyChord{0x2C, 2, 0}},
      {"F25", std::nullopt},
      {"F0", std::nullopt},
      {"ctrl+", std::nullopt},
      {"", std::nullopt},
      {"ctrl+Home2", std::nullopt},
  };
  for (const Case& c : cases) {
    auto chords = parse_key_chords({{c.text, false}});
    if (!c.chord) {
      EXPECT_TRUE(chords.empty()) << c.text;
    } else {
      ASSERT_EQ(chords.size(), 1u) << c.text;
      EXPECT_EQ(chords[0], *c.chord) << c.text;
    }
  }
  // Mouse shortcuts give no chord but keep their position.
  auto chords = parse_key_chords({{"Ctrl+Mouse4", true}, {"F1", false}});
  EXPECT_EQ(chords, (std::vector<KeyChord>{{0x70, 0, 1}}));
}

TEST(Hotkeys, MouseShortcutsInCanonicalForm) {
  EXPECT_TRUE(is_mouse_shortcut("ctrl+MOUSE4"));
  EXPECT_FALSE(is_mouse_shortcut("Ctrl+M"));
  EXPECT_EQ(normalize_mouse_shortcut("mouse4+ctrl"), "Ctrl+Mouse4");
  EXPECT_EQ(normalize_mouse_shortcut("shift+windows+alt+control+mouse3"), "Ctrl+Alt+Shift+Win+MouseMiddle");
  EXPECT_EQ(normalize_mouse_shortcut("MOUSE9"), "MOUSE9");
  EXPECT_EQ(normalize_mouse_shortcut("Mousemiddle"), "MouseMiddle");
}

TEST(Hotkeys, BindingsFollowSettingsAndLayout) {
  HotkeySettings s;
  s.quick_switch = "mouse4+ctrl";
  s.node_hotkeys = {{"pc-2", "Ctrl+Alt+2"}, {"pc-3", "  "}};
  s.layout_includes_this = true;
  s.keep_local = "ScrollLock";
  s.find_pointer = "ctrl+alt+2";  // already bound to pc-2 (letter case aside)
  auto bindings = build_hotkey_bindings(s);
  ASSERT_EQ(bindings.size(), 3u);
  EXPECT_EQ(bindings[0], (HotkeyBinding{"Ctrl+Mouse4", {HotkeyAction::kQuickSwitch, true}}));
  EXPECT_EQ(bindings[1], (HotkeyBinding{"Ctrl+Alt+2", {HotkeyAction::kSwitchTo, false, "pc-2"}}));
  EXPECT_EQ(bindings[2], (HotkeyBinding{"ScrollLock", {HotkeyAction::kKeepLocal}}));

  s.enabled = false;
  s.find_pointer = "Ctrl+Alt+F";
  bindings = build_hotkey_bindings(s);
  ASSERT_EQ(bindings.size(), 2u) << "only the layout's two shortcuts";
  EXPECT_EQ(bindings[1].action.kind, HotkeyAction::kFindPointer);

  s.layout_includes_this = false;
  EXPECT_TRUE(build_hotkey_bindings(s).empty());
}

TEST(Hotkeys, QuickSwitchWalksThroughTheComputers) {
  QuickSwitchInputs in{"me", {"b-2", "a-1"}, true, std::nullopt, false};
  EXPECT_EQ(quick_switch_target(in), "a-1");
  in.focus_is_local = false;
  in.holder = "A-1";
  EXPECT_EQ(quick_switch_target(in), "b-2");
  in.holder = "b-2";
  EXPECT_EQ(quick_switch_target(in), "me");
  in.holder = "gone";
  EXPECT_EQ(quick_switch_target(in), "me");
  in.holder = "a-1";
  in.mouse = true;
  EXPECT_EQ(quick_switch_target(in), "me") << "a mouse quick switch always comes home";
  EXPECT_EQ(quick_switch_target({"me", {}, true, std::nullopt, false}), std::nullopt);
}

}  // namespace
}  // namespace veldrune
