#include "app/shell/artwork.hpp"

#include <QPainter>
#include <QSvgRenderer>

namespace veldrune::app {

namespace {

QPixmap render(const QString& resource, int size, qreal pixel_ratio) {
  int pixels = static_cast<int>(std::ceil(size * pixel_ratio));
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  QSvgRenderer svg(resource);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  svg.render(&painter, QRectF(0, 0, pixels, pixels));
  painter.end();
  pixmap.setDevicePixelRatio(pixel_ratio);
  return pixmap;
}

}  // namespace

QPixmap application_icon(int size, qreal pixel_ratio) {
  return render(":/veldrune/veldrune.svg", size, pixel_ratio);
}

QIcon application_icon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(application_icon(size));
  return icon;
}

QPixmap maker_mark(int size, const QColor& color, qreal pixel_ratio) {
  QPixmap pixmap = render(":/veldrune/halvek-mark.svg", size, pixel_ratio);
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRectF(0, 0, pixmap.width(), pixmap.height()), color);
  return pixmap;
}

}  // namespace veldrune::app
