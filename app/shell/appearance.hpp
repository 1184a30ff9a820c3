// Light and dark appearance. Qt on this desktop gives no appearance of its own, so a window is
// dark when its palette's text is light: the desktop's palette decides in the application,
// and snapshot mode sets one of the two palettes below on the windows it renders.
#pragma once

#include <QColor>
#include <QPalette>

class QWidget;

namespace veldrune::app {

enum class Appearance { light, dark };

// The palettes snapshot mode renders with.
QPalette palette_for(Appearance appearance);
// Sets the palette on the window; the widgets in it inherit it.
void set_appearance(QWidget* window, Appearance appearance);
// The appearance a palette shows.
Appearance appearance_of(const QPalette& palette);
// A colour that follows the appearance: 0xRRGGBB for light and for dark.
QColor house_color(const QPalette& palette, unsigned light, unsigned dark);

}  // namespace veldrune::app
