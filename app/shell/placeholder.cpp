#include "app/shell/placeholder.hpp"

#include <QVBoxLayout>

namespace veldrune::app {

QLabel* placeholder_title(QWidget* window, const QString& text) {
  auto* layout = new QVBoxLayout(window);
  auto* title = new QLabel(text, window);
  title->setAlignment(Qt::AlignCenter);
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.8);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  layout->addWidget(title);
  return title;
}

}  // namespace veldrune::app
