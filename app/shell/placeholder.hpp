// A window's content until its real content is built: its title, large, in the middle.
#pragma once

#include <QLabel>
#include <QString>

namespace veldrune::app {

// Lays out the window with one centred title label and returns the label.
QLabel* placeholder_title(QWidget* window, const QString& text = {});

}  // namespace veldrune::app
