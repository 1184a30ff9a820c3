// The small line drawings beside the wizard's headings and permission rows, drawn here so
// that they look the same on every desktop whatever icon theme it has.
#pragma once

#include <QColor>
#include <QPixmap>
#include <string>

namespace veldrune::app {

// The named drawing, `size` points square, in one colour; an unknown name gives a null pixmap.
// Names: "keyboard", "speaker.wave.2", "hand.raised", "rectangle.connected.to.line.below",
// "laptopcomputer.and.arrow.down", "checkmark.circle", "checkmark.circle.fill",
// "circle.dashed".
QPixmap wizard_symbol(const std::string& name, const QColor& color, int size,
                      qreal pixel_ratio = 1);

}  // namespace veldrune::app
