// Finding what a person would click in a widget tree.
#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>

namespace veldrune::app::testing {

// The shown button with that text inside `in`, or none.
inline QPushButton* shown_button(QWidget* in, const QString& text) {
  if (in == nullptr) return nullptr;
  for (QPushButton* button : in->findChildren<QPushButton*>()) {
    if (button->text() == text && button->isVisible()) return button;
  }
  return nullptr;
}

}  // namespace veldrune::app::testing
