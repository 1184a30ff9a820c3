// The few small pictures the settings window draws: the tabs' badges, the warning triangle,
// the organisation's building, the disclosure chevron and the sign-in marks. They are drawn
// with the painter, so they follow the palette and the screen's scale.
#pragma once

#include <QColor>
#include <QPixmap>

namespace veldrune::app {

enum class Symbol {
  display,
  arrows,
  keyboard,
  network,
  folder,
  terminal,
  gear,
  people,
  warning,  // drawn in its own colours: a yellow triangle with a dark mark
  building,
  chevron,
  envelope,
  apple,
};

// The symbol in a square of `size` points, in `color`, for a screen of `scale`.
QPixmap symbol(Symbol which, int size, const QColor& color, qreal scale = 2.0);

// A tab's badge: the symbol in white on a rounded square filled with the tint.
QPixmap badge(Symbol which, const QColor& tint, int size = 20, qreal scale = 2.0);

}  // namespace veldrune::app
