#include "app/shell/appearance.hpp"

#include <QWidget>

namespace veldrune::app {

namespace {

// A colour for the enabled groups only, so that disabled controls keep the disabled colours.
void set_enabled_color(QPalette& p, QPalette::ColorRole role, const QColor& color) {
  p.setColor(QPalette::Active, role, color);
  p.setColor(QPalette::Inactive, role, color);
}

}  // namespace

QPalette palette_for(Appearance appearance) {
  if (appearance == Appearance::light) {
    QPalette p(QColor(0xF6, 0xF6, 0xF6));
    p.setColor(QPalette::Base, Qt::white);
    const QColor ink(0x1D, 0x1D, 0x1F);
    set_enabled_color(p, QPalette::Text, ink);
    set_enabled_color(p, QPalette::WindowText, ink);
    set_enabled_color(p, QPalette::ButtonText, ink);
    p.setColor(QPalette::PlaceholderText, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Highlight, QColor(0x00, 0x7A, 0xFF));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x00, 0x66, 0xD6));
    const QColor faint(0xA1, 0xA1, 0xA6);
    p.setColor(QPalette::Disabled, QPalette::Text, faint);
    p.setColor(QPalette::Disabled, QPalette::WindowText, faint);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, faint);
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0xB8, 0xD4, 0xF5));
    return p;
  }
  QPalette p(QColor(0x32, 0x32, 0x34), QColor(0x28, 0x28, 0x2A));
  p.setColor(QPalette::Base, QColor(0x1E, 0x1E, 0x1E));
  p.setColor(QPalette::AlternateBase, QColor(0x26, 0x26, 0x28));
  p.setColor(QPalette::Text, QColor(0xEB, 0xEB, 0xF0));
  p.setColor(QPalette::WindowText, QColor(0xEB, 0xEB, 0xF0));
  p.setColor(QPalette::ButtonText, QColor(0xEB, 0xEB, 0xF0));
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::PlaceholderText, QColor(0x8E, 0x8E, 0x93));
  p.setColor(QPalette::Highlight, QColor(0x0A, 0x84, 0xFF));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(0x4D, 0xA3, 0xFF));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x7C, 0x7C, 0x80));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x7C, 0x7C, 0x80));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x7C, 0x7C, 0x80));
  return p;
}

void set_appearance(QWidget* window, Appearance appearance) {
  // The widgets inside inherit it; those with colours of their own hear of the change.
  window->setPalette(palette_for(appearance));
}

Appearance appearance_of(const QPalette& palette) {
  // The text colour tells, not the background: windows paint their own backgrounds. The
  // enabled text, so that a disabled widget's dimmed text does not turn the appearance.
  return palette.color(QPalette::Active, QPalette::WindowText).lightness() > 128
             ? Appearance::dark
             : Appearance::light;
}

QColor house_color(const QPalette& palette, unsigned light, unsigned dark) {
  return QColor::fromRgb(appearance_of(palette) == Appearance::dark ? dark : light);
}

}  // namespace veldrune::app
