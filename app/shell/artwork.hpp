// The application's pictures, drawn from the SVG files built into the program (the same
// application icon is installed for the desktop's menus).
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace veldrune::app {

// The application icon, `size` points square.
QPixmap application_icon(int size, qreal pixel_ratio = 1);
QIcon application_icon();
// The maker's mark in one colour, `size` points square.
QPixmap maker_mark(int size, const QColor& color, qreal pixel_ratio = 1);

}  // namespace veldrune::app
