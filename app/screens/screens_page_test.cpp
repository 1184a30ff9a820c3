// The Screens page's option shortcuts: what is typed reaches the engine in the one written form
// the engine binds, and a shortcut it could not bind is refused on the page.
#include "app/screens/screens_page.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <memory>

#include "app/panes/shortcut_row.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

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

}  // namespace
}  // namespace veldrune::app
