// The Sharing pane: its sections by state and policy, and the one command each switch sends.
#include "app/panes/sharing_pane.hpp"

#include <gtest/gtest.h>

#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

class SharingPaneTest : public testing::ModelFixture {
 protected:
  PolicyToggle* toggle(SharingPane& pane, const std::string& key) {
    for (PolicyToggle* t : pane.findChildren<PolicyToggle*>()) {
      if (t->setting() == key) return t;
    }
    return nullptr;
  }
};

struct FlipCase {
  std::string key;
  std::string line;
  std::function<bool(const Model&)> shown;
};

TEST_F(SharingPaneTest, EachSwitchSendsItsOneCommandAndShowsTheValueAtOnce) {
  load();  // share on, mouse on, keyboard off, hide pointer on, clipboard on
  SharingPane pane(model_);
  pane.show();
  auto sharing = [](const Model& m) { return *m.state().input_sharing; };
  const std::vector<FlipCase> cases = {
      {"ShareLocalInput", "set_share_input:false",
       [&](const Model& m) { return sharing(m).share; }},
      {"AllowRemoteMouseControl", "set_accept_mouse:false",
       [&](const Model& m) { return sharing(m).accept_mouse; }},
      {"AllowRemoteKeyboardControl", "set_accept_keyboard:true",
       [&](const Model& m) { return sharing(m).accept_keyboard; }},
      {"HideInactivePointer", "set_hide_pointer:false",
       [&](const Model& m) { return sharing(m).hide_pointer; }},
      {"EnableSmartClipboard", "set_clipboard_sync:false",
       [](const Model& m) { return m.clipboardOn(); }},
  };
  for (const FlipCase& c : cases) {
    SCOPED_TRACE(c.key);
    PolicyToggle* t = toggle(pane, c.key);
    ASSERT_NE(t, nullptr);
    bool before = t->toggle()->isOn();
    EXPECT_EQ(before, c.shown(model_));
    commands_.lines.clear();
    t->toggle()->click();
    EXPECT_EQ(commands_.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(c.shown(model_), !before);
    EXPECT_EQ(t->toggle()->isOn(), !before);
  }
}

TEST_F(SharingPaneTest, SectionsFollowTheStateAndTheNoteFollowsTheLocks) {
  SharingPane pane(model_);
  pane.show();
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    bool note, input, sound, keyboard;
  };
  const std::vector<Case> cases = {
      {"full document, clipboard only recommended", nullptr, false, true, true, false},
      {"no input sharing", [](Json& d) { d.erase("input_sharing"); }, false, false, true, false},
      {"no sound, whatever the keyboard", [](Json& d) { d.erase("sound"); }, false, true, false,
       false},
      {"multi-paired keyboard", [](Json& d) { d["sound"]["multi_paired_keyboard"] = true; }, false,
       true, true, true},
      {"clipboard locked",
       [](Json& d) { d["settings_policy"]["settings"]["EnableSmartClipboard"]["locked"] = true; },
       true, true, true, false},
      {"a lock on another key only",
       [](Json& d) { d["settings_policy"]["settings"]["AllowSsh"]["locked"] = true; }, false, true,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.edit);
    EXPECT_EQ(shows(pane.managedNote()), c.note);
    EXPECT_EQ(shows(pane.inputSection()), c.input);
    EXPECT_TRUE(shows(pane.clipboardSection()));
    EXPECT_EQ(shows(pane.soundSection()), c.sound);
    EXPECT_EQ(shows(pane.keyboardSection()), c.keyboard);
  }

  // Locked: disabled, with the administrator's line; the others stay usable.
  load([](Json& d) { d["settings_policy"]["settings"]["EnableSmartClipboard"]["locked"] = true; });
  PolicyToggle* clipboard = toggle(pane, "EnableSmartClipboard");
  EXPECT_FALSE(clipboard->toggle()->isEnabled());
  EXPECT_EQ(clipboard->line(0)->text(), "Set by your administrator");
  EXPECT_TRUE(toggle(pane, "ShareLocalInput")->toggle()->isEnabled());
  commands_.lines.clear();
  clipboard->toggle()->click();
  EXPECT_TRUE(commands_.lines.empty());

  // "Not any more" sends its word and leaves the section until the engine clears the mark.
  load([](Json& d) { d["sound"]["multi_paired_keyboard"] = true; });
  commands_.lines.clear();
  pane.keyboardSection()->findChild<QPushButton*>()->click();
  EXPECT_EQ(commands_.lines, std::vector<std::string>{"set_multi_paired_keyboard:false"});
  EXPECT_TRUE(shows(pane.keyboardSection()));
}

}  // namespace
}  // namespace veldrune::app
