// The shortcut field: which texts it takes and in what form, that it refuses every text the
// engine could not bind, and what a commit, "Save" and "Remove" hand to the host.
#include "app/panes/shortcut_row.hpp"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "daemon/platform/shortcut.hpp"

namespace veldrune::app {
namespace {

struct CheckCase {
  QString typed;
  bool singleKeys;
  QString result;  // the written form, or the problem's message
  bool ok;
};

const QString kEmpty = "Type a shortcut, like Ctrl+Alt+1.";
const QString kJoin = "Join the keys with +, like Ctrl+Alt+1.";
const QString kEnd = "End with a key after the modifiers, like Ctrl+Alt+1.";
const QString kAdd = "Add Ctrl, Alt, Shift or Win, like Ctrl+Alt+1.";
const QString kAlone =
    "On its own, use a key like ScrollLock, Pause or F12; otherwise add Ctrl, Alt, Shift or Win.";
QString unknown(const QString& key) {
  return "Veldrune doesn't know the key " + key +
         ". Use a letter, a digit, F1 to F12 or a key like Home, Space or Mouse4.";
}

TEST(ShortcutCheck, WritesKnownShortcutsInOneFormAndRefusesTheRest) {
  const std::vector<CheckCase> cases = {
      {"ctrl + alt + 1", false, "Ctrl+Alt+1", true},
      {"SHIFT+win+k", false, "Shift+Win+K", true},
      {"ctrl+alt+f5", false, "Ctrl+Alt+f5", true},
      {"Ctrl+Ctrl+A", false, "Ctrl+Ctrl+A", true},
      {"alt+ctrl+PageDown", false, "Alt+Ctrl+PageDown", true},
      {"ctrl+shift+Mouse4", false, "Ctrl+Shift+Mouse4", true},
      {"ctrl+F12", false, "Ctrl+F12", true},
      {"ctrl+~", false, "Ctrl+~", true},
      {"Option+1", false, "Option isn't Ctrl, Alt, Shift or Win.", false},
      {"ctrl+ Cmd +1", false, "Cmd isn't Ctrl, Alt, Shift or Win.", false},
      {"", false, kEmpty, false},
      {"ctrl+alt+", false, kJoin, false},
      {"ctrl++1", false, kJoin, false},
      {"+1", false, kJoin, false},
      {"ctrl+alt", false, kEnd, false},
      {"Shift", true, kEnd, false},
      // The engine binds no function key past F12, none written with a leading zero, and no
      // key name it does not know, whatever the modifiers.
      {"ctrl+F13", false, unknown("F13"), false},
      {"ctrl+alt+F24", false, unknown("F24"), false},
      {"ctrl+F05", false, unknown("F05"), false},
      {"ctrl+NumLock", false, unknown("NumLock"), false},
      {"ctrl+Esc x", false, unknown("Esc x"), false},
      {"ctrl+!", false, unknown("!"), false},
      {"ctrl+ß", false, unknown("ß"), false},
      {"ctrl+mouse1", false, unknown("mouse1"), false},
      // Keys alone.
      {"ScrollLock", false, kAdd, false},
      {"F5", false, kAdd, false},
      {"PAUSE", true, "Pause", true},
      {"pageup", true, "PageUp", true},
      {"f12", true, "F12", true},
      {"f1", true, "F1", true},
      {"f13", true, kAlone, false},
      {"f05", true, kAlone, false},
      {"F25", true, kAlone, false},
      {"f0", true, kAlone, false},
      {"f", true, kAlone, false},
      {"Esc", true, kAlone, false},
      {"NumLock", true, kAlone, false},
      {"capslock", true, kAlone, false},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    auto checked = ShortcutRow::check(c.typed, c.singleKeys);
    ASSERT_EQ(checked.has_value(), c.ok)
        << (checked ? *checked : checked.error().message).toStdString();
    EXPECT_EQ(c.ok ? *checked : checked.error().message, c.result);
  }
}

TEST(ShortcutCheck, LengthIsCountedAsTheEngineKeepsIt) {
  // 64 UTF-16 units pass the length check and 65 do not; a character outside the basic plane
  // counts twice.
  const QString pad = QString(" ").repeated(64 - QString("ctrl+A").size());
  EXPECT_EQ(ShortcutRow::check("ctrl+A" + pad, false), QString("Ctrl+A"));
  EXPECT_EQ(ShortcutRow::check("ctrl+A" + pad + " ", false).error().message,
            "That's too long for a shortcut.");
  const QString wide = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(33);  // 66 units
  EXPECT_EQ(ShortcutRow::check(wide, false).error().message, "That's too long for a shortcut.");
}

// Every key name the engine knows, after modifiers, is taken and means what the engine reads
// from the typed text; this is the engine parser's own list of names.
TEST(ShortcutCheck, EveryNameTheEngineBindsIsTakenAndMeansTheSame) {
  const std::vector<QString> names = {"a",
                                      "Z",
                                      "0",
                                      "9",
                                      "F1",
                                      "f10",
                                      "space",
                                      "Esc",
                                      "escape",
                                      "enter",
                                      "Return",
                                      "tab",
                                      "backspace",
                                      "back",
                                      "insert",
                                      "delete",
                                      "del",
                                      "home",
                                      "end",
                                      "pageup",
                                      "prior",
                                      "pagedown",
                                      "next",
                                      "left",
                                      "ArrowLeft",
                                      "up",
                                      "arrowup",
                                      "right",
                                      "arrowright",
                                      "down",
                                      "arrowdown",
                                      "scrolllock",
                                      "scroll",
                                      "pause",
                                      "break",
                                      "BrowserBack",
                                      "browserforward",
                                      "browserrefresh",
                                      "browserstop",
                                      "browsersearch",
                                      "browserfavorites",
                                      "browserhome",
                                      "volumemute",
                                      "volumedown",
                                      "volumeup",
                                      "medianext",
                                      "mediaprevious",
                                      "mediastop",
                                      "mediaplaypause",
                                      "printscreen",
                                      "snapshot",
                                      "grave",
                                      "`",
                                      "~",
                                      "minus",
                                      "-",
                                      "equal",
                                      "=",
                                      "comma",
                                      ",",
                                      "period",
                                      ".",
                                      "slash",
                                      "/",
                                      "semicolon",
                                      ";",
                                      "quote",
                                      "'",
                                      "bracketleft",
                                      "[",
                                      "bracketright",
                                      "]",
                                      "backslash",
                                      "\\",
                                      "mouse4",
                                      "Mouse5",
                                      "mousemiddle",
                                      "mouse3"};
  for (const QString& name : names) {
    SCOPED_TRACE(name.toStdString());
    const QString typed = "ctrl+shift+" + name;
    auto checked = ShortcutRow::check(typed, false);
    ASSERT_TRUE(checked.has_value()) << checked.error().message.toStdString();
    ParsedShortcut engine = parse_shortcut(checked->toStdString());
    EXPECT_NE(engine.kind, ParsedShortcut::kInvalid);
    EXPECT_EQ(engine, parse_shortcut(typed.toStdString()));
  }
}

struct RowFixture : ::testing::Test {
  std::vector<QString> saved;
  std::unique_ptr<ShortcutRow> make(const QString& current, bool removable) {
    return std::make_unique<ShortcutRow>("Next computer", current, removable, false,
                                         [this](const QString& text) { saved.push_back(text); });
  }
  static void type(ShortcutRow& row, const QString& text) {
    row.field()->setText(text);
    QTest::keyClick(row.field(), Qt::Key_Return);
  }
};

TEST_F(RowFixture, CommitSavesTheWrittenFormOrShowsWhyNot) {
  struct Case {
    QString current;
    bool removable;
    QString typed;
    std::vector<QString> saved;
    std::optional<QString> error;
    QString field;  // what the field holds afterwards
  };
  const std::vector<Case> cases = {
      {"Ctrl+Alt+S", false, "ctrl + alt + 2", {"Ctrl+Alt+2"}, std::nullopt, "Ctrl+Alt+2"},
      {"Ctrl+Alt+S", false, "  Ctrl+Alt+S\t", {}, std::nullopt, "  Ctrl+Alt+S\t"},
      {"Ctrl+Alt+1", true, "   ", {""}, std::nullopt, "   "},
      {"Ctrl+Alt+1", false, "   ", {}, kEmpty, "   "},
      {"", true, "Option+1", {}, "Option isn't Ctrl, Alt, Shift or Win.", "Option+1"},
      {"", true, "ctrl+F13", {}, unknown("F13"), "ctrl+F13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    saved.clear();
    auto row = make(c.current, c.removable);
    type(*row, c.typed);
    EXPECT_EQ(saved, c.saved);
    EXPECT_EQ(row->error(), c.error);
    EXPECT_EQ(row->text(), c.field);
  }
}

TEST_F(RowFixture, ButtonsFollowTheFieldAndTheSavedValue) {
  auto row = make("", true);
  row->show();
  EXPECT_FALSE(row->saveButton()->isVisible());
  EXPECT_FALSE(row->removeButton()->isVisible());  // nothing saved to remove
  row->field()->setText("ctrl+alt+3");
  EXPECT_TRUE(row->saveButton()->isVisible());
  QTest::mouseClick(row->saveButton(), Qt::LeftButton);
  EXPECT_EQ(saved, std::vector<QString>{"Ctrl+Alt+3"});

  // The host shows the saved value; "Save" hides and "Remove" appears.
  row->setCurrent("Ctrl+Alt+3");
  EXPECT_FALSE(row->saveButton()->isVisible());
  EXPECT_TRUE(row->removeButton()->isVisible());

  // A failed check keeps the text and its problem until the host passes another value.
  type(*row, "Option+3");
  ASSERT_TRUE(row->error().has_value());
  row->setCurrent("Ctrl+Alt+4");
  EXPECT_EQ(row->error(), std::nullopt);
  EXPECT_EQ(row->text(), "Ctrl+Alt+4");

  QTest::mouseClick(row->removeButton(), Qt::LeftButton);
  EXPECT_EQ(saved, (std::vector<QString>{"Ctrl+Alt+3", ""}));
  EXPECT_EQ(row->text(), "");

  auto fixed = make("Ctrl+Alt+S", false);
  fixed->show();
  EXPECT_FALSE(fixed->removeButton()->isVisible());
}

}  // namespace
}  // namespace veldrune::app
