// The light and dark palettes: disabled controls must look disabled in both, and a disabled
// widget belongs to the appearance of its window.
#include "app/shell/appearance.hpp"

#include <gtest/gtest.h>

#include <QWidget>

namespace veldrune::app {
namespace {

TEST(Appearance, DisabledTextDiffersAndTheAppearanceHoldsForDisabledWidgets) {
  for (Appearance appearance : {Appearance::light, Appearance::dark}) {
    SCOPED_TRACE(appearance == Appearance::light ? "light" : "dark");
    QPalette palette = palette_for(appearance);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      EXPECT_NE(palette.color(QPalette::Disabled, role), palette.color(QPalette::Active, role))
          << role;
    }
    QWidget window;
    set_appearance(&window, appearance);
    QWidget* control = new QWidget(&window);
    control->setEnabled(false);
    EXPECT_EQ(appearance_of(control->palette()), appearance);
    QPalette disabled = control->palette();
    disabled.setCurrentColorGroup(QPalette::Disabled);
    EXPECT_EQ(appearance_of(disabled), appearance);
  }
}

}  // namespace
}  // namespace veldrune::app
