#include "app/panes/symbols.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace veldrune::app {

namespace {

// Draws on a 24 x 24 grid; the caller scales.
void draw(QPainter& p, Symbol which, const QColor& color) {
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (which) {
    case Symbol::display:
      p.drawRoundedRect(QRectF(3, 4, 18, 12), 2, 2);
      p.drawLine(QPointF(12, 16), QPointF(12, 20));
      p.drawLine(QPointF(8, 20.5), QPointF(16, 20.5));
      return;
    case Symbol::arrows:
      p.drawLine(QPointF(4, 8), QPointF(20, 8));
      p.drawPolyline(QPolygonF({{16, 4}, {20, 8}, {16, 12}}));
      p.drawLine(QPointF(20, 16), QPointF(4, 16));
      p.drawPolyline(QPolygonF({{8, 12}, {4, 16}, {8, 20}}));
      return;
    case Symbol::keyboard: {
      p.drawRoundedRect(QRectF(2.5, 6, 19, 12), 2, 2);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (int row = 0; row < 2; ++row) {
        for (int col = 0; col < 5; ++col) p.drawRect(QRectF(5 + col * 3.2, 8.5 + row * 3, 2, 2));
      }
      p.drawRect(QRectF(7, 14.5, 10, 1.6));
      return;
    }
    case Symbol::network:
      p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
      p.drawEllipse(QPointF(12, 12), 3.8, 8.5);
      p.drawLine(QPointF(3.5, 12), QPointF(20.5, 12));
      return;
    case Symbol::folder: {
      QPainterPath path;
      path.moveTo(2.5, 6);
      path.lineTo(9, 6);
      path.lineTo(11, 8);
      path.lineTo(21.5, 8);
      path.lineTo(21.5, 19);
      path.lineTo(2.5, 19);
      path.closeSubpath();
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawPath(path);
      return;
    }
    case Symbol::terminal:
      p.drawPolyline(QPolygonF({{5, 7}, {10, 12}, {5, 17}}));
      p.drawLine(QPointF(12, 17), QPointF(19, 17));
      return;
    case Symbol::gear: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      QPainterPath teeth;
      for (int i = 0; i < 8; ++i) {
        QTransform t;
        t.translate(12, 12);
        t.rotate(i * 45.0);
        teeth.addPolygon(t.map(QPolygonF(QRectF(-2, -10, 4, 5))));
      }
      QPainterPath body;
      body.addEllipse(QPointF(12, 12), 7, 7);
      QPainterPath hole;
      hole.addEllipse(QPointF(12, 12), 3, 3);
      p.drawPath(teeth.united(body).subtracted(hole));
      return;
    }
    case Symbol::people:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(9, 8), 3.5, 3.5);
      p.drawEllipse(QPointF(16.5, 9), 2.8, 2.8);
      p.drawChord(QRectF(2.5, 13, 13, 12), 0, 180 * 16);
      p.drawChord(QRectF(12.5, 13.5, 9, 9), 0, 180 * 16);
      return;
    case Symbol::warning: {
      QPainterPath tri;
      tri.moveTo(12, 2.5);
      tri.lineTo(22.5, 21);
      tri.lineTo(1.5, 21);
      tri.closeSubpath();
      p.setPen(QPen(QColor(0xF5, 0xB7, 0x00), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(QColor(0xFF, 0xC8, 0x0A));
      p.drawPath(tri);
      p.setPen(QPen(QColor(0x1D, 0x1D, 0x1F), 2.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(12, 9), QPointF(12, 14.5));
      p.drawPoint(QPointF(12, 18));
      return;
    }
    case Symbol::building:
      p.drawRect(QRectF(4, 5, 10, 16));
      p.drawRect(QRectF(14, 10, 6, 11));
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (int row = 0; row < 3; ++row) {
        p.drawRect(QRectF(6.5, 8 + row * 4, 1.8, 1.8));
        p.drawRect(QRectF(9.8, 8 + row * 4, 1.8, 1.8));
      }
      return;
    case Symbol::chevron:
      p.setPen(QPen(color, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPolyline(QPolygonF({{9, 5}, {16, 12}, {9, 19}}));
      return;
    case Symbol::envelope:
      p.drawRoundedRect(QRectF(3, 6, 18, 13), 1.5, 1.5);
      p.drawPolyline(QPolygonF({{3.5, 7}, {12, 13.5}, {20.5, 7}}));
      return;
    case Symbol::apple: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      QPainterPath body;
      body.addEllipse(QRectF(4, 7, 8.5, 14));
      body.addEllipse(QRectF(11.5, 7, 8.5, 14));
      QPainterPath bite;
      bite.addEllipse(QRectF(17.5, 10, 5, 6));
      p.drawPath(body.subtracted(bite));
      p.drawEllipse(QRectF(12.5, 2, 3, 5));
      return;
    }
  }
}

QPixmap blank(int size, qreal scale) {
  QPixmap pixmap(qRound(size * scale), qRound(size * scale));
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

}  // namespace

QPixmap symbol(Symbol which, int size, const QColor& color, qreal scale) {
  QPixmap pixmap = blank(size, scale);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 24.0, size / 24.0);
  draw(p, which, color);
  return pixmap;
}

QPixmap badge(Symbol which, const QColor& tint, int size, qreal scale) {
  QPixmap pixmap = blank(size, scale);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF square(0.25, 0.25, size - 0.5, size - 0.5);
  QLinearGradient fill(square.topLeft(), square.bottomLeft());
  fill.setColorAt(0, tint.lighter(115));
  fill.setColorAt(1, tint);
  p.setPen(QPen(QColor(0, 0, 0, 20), 0.5));
  p.setBrush(fill);
  p.drawRoundedRect(square, 5, 5);
  // The glyph takes about 10.5 points of the square, centred.
  const qreal glyph = size * 0.68;
  p.translate((size - glyph) / 2, (size - glyph) / 2);
  p.scale(glyph / 24.0, glyph / 24.0);
  draw(p, which, Qt::white);
  return pixmap;
}

}  // namespace veldrune::app
