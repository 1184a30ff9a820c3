#include "app/shell/mark.hpp"

#include <QPainter>
#include <QPainterPath>

namespace veldrune::app {

int VeldruneMark::shown_count(int count) { return count < 2 ? 1 : std::min(count, 4); }

QImage VeldruneMark::image(int count, Appearance panel, int scale) {
  scale = std::max(scale, 1);
  QImage image(kSize * scale, kSize * scale, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QColor ink = panel == Appearance::light ? QColor(0x1F, 0x1F, 0x1F) : QColor(0xF2, 0xF2, 0xF2);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(scale, scale);

  // The screen: a rounded frame, with the stand below it.
  painter.setPen(QPen(ink, 1.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(1.25, 1.75, 15.5, 11), 2.2, 2.2);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ink);
  painter.drawRect(QRectF(8, 13, 2, 2));
  painter.drawRoundedRect(QRectF(5, 15, 8, 1.6), 0.8, 0.8);

  // The count, inside the screen.
  QFont font;
  font.setFamily("DejaVu Sans");
  font.setBold(true);
  font.setPixelSize(8);
  QPainterPath digit;
  QString text = QString::number(shown_count(count));
  QFontMetricsF metrics(font);
  QRectF bounds = metrics.tightBoundingRect(text);
  QPointF origin(9 - bounds.width() / 2 - bounds.left(), 7.25 - bounds.height() / 2 - bounds.top());
  digit.addText(origin, font, text);
  painter.drawPath(digit);
  return image;
}

QIcon VeldruneMark::icon(int count, Appearance panel) {
  QIcon icon;
  for (int scale : {1, 2, 3}) icon.addPixmap(QPixmap::fromImage(image(count, panel, scale)));
  return icon;
}

int mark_count(const AgentState& state) {
  int count = 1;
  for (const auto& computer : state.computers) count += computer.same_monitor ? 1 : 0;
  return count;
}

}  // namespace veldrune::app
