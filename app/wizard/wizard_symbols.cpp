#include "app/wizard/wizard_symbols.hpp"

#include <QPainter>
#include <QPainterPath>

namespace veldrune::app {

namespace {

// Each drawing is made on a 24 by 24 grid and scaled to the size asked for.
void check(QPainter& p, const QPen& pen) {
  QPainterPath tick;
  tick.moveTo(7.5, 12.4);
  tick.lineTo(10.6, 15.5);
  tick.lineTo(16.6, 8.8);
  p.setPen(pen);
  p.drawPath(tick);
}

bool draw(QPainter& p, const std::string& name, const QColor& color) {
  QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (name == "checkmark.circle") {
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
    check(p, pen);
  } else if (name == "checkmark.circle.fill") {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    QPen white(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    check(p, white);
  } else if (name == "circle.dashed") {
    QPen dashed = pen;
    dashed.setDashPattern({2.2, 2.2});
    p.setPen(dashed);
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
  } else if (name == "keyboard") {
    p.drawRoundedRect(QRectF(1.5, 5.5, 21, 13), 2.2, 2.2);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (int row = 0; row < 2; ++row) {
      for (int col = 0; col < 6; ++col)
        p.drawRect(QRectF(4.2 + col * 2.8, 8 + row * 2.9, 1.7, 1.7));
    }
    p.drawRoundedRect(QRectF(7, 14.1, 10, 1.8), 0.6, 0.6);
  } else if (name == "speaker.wave.2") {
    QPainterPath speaker;
    speaker.moveTo(3, 9);
    speaker.lineTo(7, 9);
    speaker.lineTo(12, 4.5);
    speaker.lineTo(12, 19.5);
    speaker.lineTo(7, 15);
    speaker.lineTo(3, 15);
    speaker.closeSubpath();
    p.drawPath(speaker);
    p.drawArc(QRectF(10.5, 8, 7, 8), -60 * 16, 120 * 16);
    p.drawArc(QRectF(10, 4.5, 12, 15), -60 * 16, 120 * 16);
  } else if (name == "hand.raised") {
    // One outline: the palm, four fingers and the thumb united.
    QPainterPath hand;
    hand.addRoundedRect(QRectF(6.5, 10, 11.5, 12), 4.5, 4.5);
    const double tops[] = {5, 3, 3.5, 6};
    for (int finger = 0; finger < 4; ++finger) {
      QPainterPath part;
      part.addRoundedRect(QRectF(6.5 + finger * 2.9, tops[finger], 2.9, 12), 1.45, 1.45);
      hand = hand.united(part);
    }
    QPainterPath thumb;
    thumb.addRoundedRect(QRectF(3, 11, 3.6, 8.5), 1.8, 1.8);
    hand = hand.united(thumb);
    p.drawPath(hand);
  } else if (name == "rectangle.connected.to.line.below") {
    p.drawRoundedRect(QRectF(4, 2.5, 16, 11), 1.8, 1.8);
    p.drawLine(QPointF(12, 13.5), QPointF(12, 19));
    p.drawLine(QPointF(3, 19), QPointF(21, 19));
    p.setBrush(color);
    p.drawEllipse(QPointF(12, 19), 1.5, 1.5);
  } else if (name == "laptopcomputer.and.arrow.down") {
    p.drawRoundedRect(QRectF(4, 5, 16, 11), 1.5, 1.5);
    p.drawLine(QPointF(1.5, 19), QPointF(22.5, 19));
    p.drawLine(QPointF(12, 7.5), QPointF(12, 13.5));
    p.drawLine(QPointF(9.3, 10.8), QPointF(12, 13.5));
    p.drawLine(QPointF(14.7, 10.8), QPointF(12, 13.5));
  } else {
    return false;
  }
  return true;
}

}  // namespace

QPixmap wizard_symbol(const std::string& name, const QColor& color, int size, qreal pixel_ratio) {
  QPixmap pixmap(QSize(size, size) * pixel_ratio);
  pixmap.setDevicePixelRatio(pixel_ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 24.0, size / 24.0);
  if (!draw(p, name, color)) return {};
  return pixmap;
}

}  // namespace veldrune::app
