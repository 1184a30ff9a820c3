// The Screens page's option shortcuts: what is typed reaches the engine in the one written form
// the engine binds, and a shortcut it could not bind is refused on the page.
#include "app/screens/screens_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "app/panes/shortcut_row.hpp"
#include "app/screens/screens_editor.hpp"
#include "app/screens/selected_inputs.hpp"
#include "app/testing/model_fixture.hpp"
#include "app/testing/widgets.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;

class ScreensPageOptions : public testing::ModelFixture {
 protected:
  void SetUp() override {
    load();
    ASSERT_FALSE(model_.deskPositions().empty()) << "the Options section needs placed screens";
    page_.reset(make_screens_page(model_, nullptr));
    page_->resize(900, 900);
    page_->show();
    QApplication::processEvents();
    sent();
  }
  ShortcutRow* row(const QString& name) {
    for (auto* row : page_->findChildren<ShortcutRow*>()) {
      if (row->title()->text() == name) return row;
    }
    return nullptr;
  }
  // Types into the row's field and presses Save, or Remove when `text` is empty.
  std::vector<std::string> save(const QString& name, const QString& text) {
    ShortcutRow* shortcut = row(name);
    EXPECT_NE(shortcut, nullptr) << name.toStdString();
    if (shortcut == nullptr) return {};
    if (text.isEmpty()) {
      shortcut->removeButton()->click();
    } else {
      shortcut->field()->setText(text);
      shortcut->saveButton()->click();
    }
    return sent();
  }
  std::unique_ptr<QWidget> page_;
};

TEST_F(ScreensPageOptions, ShortcutsAreSavedInTheEnginesFormOrRefusedOnThePage) {
  struct Case {
    const char* row;
    const char* typed;
    const char* option;  // nullptr: nothing may be sent
  };
  const Case cases[] = {
      {"Keep the pointer on this computer", "scrolllock", R"("keep_local_shortcut":"ScrollLock")"},
      {"Find the pointer", "ctrl + alt + k", R"("find_pointer_shortcut":"Ctrl+Alt+K")"},
      {"Find the pointer", "", R"("find_pointer_shortcut":"")"},
      {"Keep the pointer on this computer", "Meta+X", nullptr},
      {"Find the pointer", "Ctrl+Alt+", nullptr},
  };
  for (const Case& c : cases) {
    auto lines = save(c.row, c.typed);
    if (c.option == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.typed;
      EXPECT_TRUE(row(c.row)->error()) << c.typed;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.typed;
    EXPECT_NE(lines[0].find(c.option), std::string::npos) << lines[0];
  }
  EXPECT_EQ(row("Keep the pointer on this computer")->removeButton()->isVisible(), false);
}

class ScreensPageLive : public testing::ModelFixture {
 protected:
  void open(const std::function<void(Json&)>& edit = nullptr) {
    load(edit);
    page_.reset(make_screens_page(model_, nullptr));
    page_->resize(900, 900);
    page_->show();
    QApplication::processEvents();
  }
  ScreensEditor* editor() const { return page_->findChild<ScreensEditor*>(); }
  FormSection* section(const char* name) const { return page_->findChild<FormSection*>(name); }
  std::unique_ptr<QWidget> page_;
};

TEST_F(ScreensPageLive, AMenuOpenOnTheInputsListStaysOpenAcrossStatusAndStateChanges) {
  open();
  model_.setDeskSelection("DEL-4242-SN1");
  QApplication::processEvents();
  auto* list = editor()->findChild<SelectedInputs*>();
  ASSERT_NE(list, nullptr);
  QPointer<QMenu> menu;
  for (auto* more : list->findChildren<QToolButton*>()) {
    if (more->menu() && more->isEnabled()) menu = more->menu();
  }
  ASSERT_FALSE(menu.isNull());
  menu->popup(QPoint(10, 10));
  ASSERT_TRUE(menu->isVisible());

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"a status message comes", [&] { model_.flash(Model::Message::layout, "Saved.", 6s); }},
      {"and expires", [&] { clock_.advance(6s); }},
      {"a document with another last event",
       [&] {
         load([](Json& doc) { doc["screen_layout"]["last_event"] = "Desk B came online."; });
       }},
      {"a document from another computer's change",
       [&] {
         load([](Json& doc) {
           doc["screen_layout"]["last_event"] = "Desk B came online.";
           doc["site"]["pending"] = Json::array();
         });
       }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    QApplication::processEvents();
    ASSERT_FALSE(menu.isNull());
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(editor()->findChild<SelectedInputs*>(), list);
    EXPECT_EQ(model_.deskSelection(), "DEL-4242-SN1");
  }
  EXPECT_EQ(section("screensSection")->footer()->text(), "Desk B came online.");
  menu->close();
}

TEST_F(ScreensPageLive, KeysSelectionAndHeightBehaveAsOnAFinishedPage) {
  // Shown before the engine's first document: this computer's monitor is selected once the
  // arrangement comes.
  page_.reset(make_screens_page(model_, nullptr));
  page_->resize(900, 900);
  page_->show();
  QApplication::processEvents();
  EXPECT_FALSE(model_.deskSelection().has_value());
  load();
  EXPECT_EQ(model_.deskSelection(), "DEL-4242-SN1");

  // Return, with the focus on no text field, lets the waiting computer in.
  ASSERT_TRUE(section("joinSection")->isVisible());
  sent();
  page_->setFocus();
  QTest::keyClick(page_.get(), Qt::Key_Return);
  EXPECT_EQ(sent(), std::vector<std::string>{R"(desk_approve:{"id":"new-1","rid":"RID"})"});

  // Escape collapses the expanded arrangement wherever the focus is in the window.
  editor()->setExpanded(true);
  emit editor()->expandedChanged(true);
  QApplication::processEvents();
  ASSERT_FALSE(section("optionsSection")->isVisible());
  page_->setFocus();
  QTest::keyClick(page_.get(), Qt::Key_Escape);
  EXPECT_FALSE(editor()->expanded());
  EXPECT_TRUE(section("optionsSection")->isVisible());

  // A narrower window gives the canvas the height its content needs at the new width.
  const int wide = editor()->canvasArea()->height();
  page_->resize(560, 900);
  QApplication::processEvents();
  EXPECT_LT(editor()->canvasArea()->height(), wide);
  EXPECT_EQ(editor()->canvasArea()->height(), static_cast<int>(editor()->areaHeight()));

  // At the window's narrowest every control can still be reached: the page scrolls sideways
  // rather than cutting Apply off.
  page_->resize(460, 900);
  QApplication::processEvents();
  auto* page = static_cast<QScrollArea*>(page_.get());
  QPushButton* apply = testing::shown_button(editor(), "Apply");
  ASSERT_NE(apply, nullptr);
  int right = apply->mapTo(page->widget(), QPoint(apply->width(), 0)).x();
  EXPECT_LE(right, page->viewport()->width() + page->horizontalScrollBar()->maximum());
}

TEST_F(ScreensPageLive, UsesTheSharedViews) {
  open();
  // The status line is the shared footer; options are switches, as on every other pane.
  model_.flash(Model::Message::layout, "Saved.", 6s);
  StatusFooter* footer = section("screensSection")->footer();
  EXPECT_TRUE(footer->isVisible());
  EXPECT_EQ(footer->text(), "Saved.");
  EXPECT_TRUE(footer->alignment() & Qt::AlignRight);
  EXPECT_TRUE(page_->findChildren<QCheckBox*>().isEmpty());
  EXPECT_EQ(section("optionsSection")->findChildren<ToggleRow*>().size(), 3);
}

}  // namespace
}  // namespace veldrune::app
