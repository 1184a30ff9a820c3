#include "app/screens/screen_tile.hpp"

#include <QAction>
#include <QMenu>
#include <QPainterPath>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace veldrune::app {

QColor ScreenGreys::rgb(unsigned v, double opacity) {
  QColor c((v >> 16) & 255, (v >> 8) & 255, v & 255);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}

QColor with_alpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

ScreenGreys ScreenGreys::of(bool dark) {
  auto grey = [](unsigned level, double opacity = 1) {
    return rgb((level << 16) | (level << 8) | level, opacity);
  };
  if (dark) {
    return {grey(13),  grey(80),  grey(60), grey(48), grey(31), grey(255, 38.0 / 255),
            grey(255), grey(255), 4};
  }
  return {grey(138), grey(138), grey(244), grey(231),
          grey(255), grey(255), grey(26),  grey(0, 228.0 / 255),
          2};
}

namespace {

std::string computer_name(const DeskScreen::Input& input) {
  return input.machine_name.empty() ? input.node_id : input.machine_name;
}

std::string joined(const std::vector<std::string>& parts, const std::string& glue) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : glue) + part;
  return out;
}

}  // namespace

std::string ScreenTile::warning(const DeskScreen& screen, const std::string& node_id) {
  for (const DeskScreen::Computer& c : screen.computers) {
    if (!same_node_id(c.node_id, node_id)) continue;
    if (!c.online && !c.this_) return "Offline";
    if (c.positioned) return "";
    return c.reason.empty() ? "Can't take the pointer from an edge" : c.reason;
  }
  return "";
}

std::vector<TileRow> ScreenTile::rows(const DeskScreen& screen) {
  std::vector<TileRow> out;
  if (!screen.inputs.empty()) {
    for (const DeskScreen::Input& input : screen.inputs) {
      TileRow row;
      bool occupied = input.occupied();
      row.id = "i" + std::to_string(input.code);
      row.label = input.name;
      row.machine = computer_name(input);
      row.text = input.empty ? "Empty" : occupied ? computer_name(input) : "Not known";
      row.node = occupied ? input.node_id : "";
      row.showing = occupied && screen.isShowing(input.node_id);
      row.dim = !occupied;
      if (occupied) {
        row.warning = warning(screen, input.node_id);
      } else if (!input.empty && !input.maybe.empty()) {
        row.warning = "Could be " + joined(input.maybe, " or ");
      }
      row.input = input;
      out.push_back(std::move(row));
    }
    return out;
  }
  for (const DeskScreen::Computer& c : screen.computers) {
    TileRow row;
    row.id = "c" + c.node_id;
    row.text = c.machine_name + (c.this_ ? " (this computer)" : "");
    row.node = c.node_id;
    row.machine = c.machine_name;
    row.showing = screen.computers.size() != 1 && screen.isShowing(c.node_id);
    row.warning = warning(screen, c.node_id);
    out.push_back(std::move(row));
  }
  return out;
}

bool ScreenTile::canSwitch(const DeskScreen& screen) {
  return screen.computers.size() >= 2 || screen.inputs.size() >= 2;
}

bool ScreenTile::clickable(const TileRow& row, const DeskScreen& screen, bool interactive) {
  return interactive && !row.node.empty() && !row.showing && canSwitch(screen);
}

std::vector<MenuEntry> ScreenTile::menu(const TileRow& row, const DeskScreen& screen,
                                        Model& model) {
  std::vector<MenuEntry> out;
  if (!row.node.empty() && canSwitch(screen) && !row.showing) {
    out.push_back({"Switch to " + row.machine, false,
                   [&model, node = row.node, name = row.machine] { model.switchTo(node, name); }});
  }
  if (!row.input) return out;
  const DeskScreen::Input input = *row.input;
  bool claimed = false;
  for (const DeskScreen::Computer& c : screen.computers) {
    if (input.occupied() && input.how == "confirmed" && same_node_id(c.node_id, input.node_id)) {
      continue;
    }
    out.push_back({"This is " + c.machine_name, !claimed,
                   [&model, c, input] { model.setPort(c.node_id, c.machine_name, input); }});
    claimed = true;
  }
  if (input.occupied()) {
    out.push_back({"Not sure who's here", !claimed,
                   [&model, node = input.node_id] { model.clearPort(node); }});
  }
  if (input.empty) {
    out.push_back({"Something is here", true,
                   [&model, input, key = screen.key] { model.setPortEmpty(input, key, false); }});
  } else if (!input.occupied()) {
    out.push_back({"Nothing here", true,
                   [&model, input, key = screen.key] { model.setPortEmpty(input, key, true); }});
  }
  return out;
}

RowFit ScreenTile::fit(std::size_t rows, double tileHeight) {
  double room = tileHeight - 14 - 19;
  double h = std::floor(room / static_cast<double>(std::max<std::size_t>(rows, 1)));
  h = std::clamp(h, 13.0, rowHeight);
  double fits = std::trunc(room / h);
  if (fits >= static_cast<double>(rows)) return {h, rows, 0};
  if (fits <= 0) return {h, 0, 0};
  std::size_t drawn = static_cast<std::size_t>(fits) - 1;
  return {h, drawn, rows - drawn};
}

bool ScreenTile::pointerHere(const ScreenLayout& layout, const DeskScreen& screen) {
  const auto& screens = layout.desk.screens;
  if (std::any_of(screens.begin(), screens.end(), [](const DeskScreen& s) { return s.pointer; })) {
    return screen.pointer;
  }
  if (!layout.active) return false;
  if (!layout.pointer_on.empty()) return screen.isShowing(layout.pointer_on);
  return std::any_of(screen.computers.begin(), screen.computers.end(),
                     [&](const DeskScreen::Computer& c) {
                       return c.this_ && (screen.showing.empty() || screen.isShowing(c.node_id));
                     });
}

// --- Drawing

namespace {

constexpr double kInsetX = 8;
constexpr double kInsetY = 7;
constexpr double kHeader = 18;

QFont sized(QFont font, double pixels, QFont::Weight weight = QFont::Normal) {
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixels))));
  font.setWeight(weight);
  return font;
}

// Draws text at its natural size, shrinking it down to `least` of that before eliding.
double draw_fitted(QPainter& p, QRectF box, const QString& text, QFont font, double least,
                   Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  QFontMetricsF m(font);
  double width = m.horizontalAdvance(text);
  if (width > box.width() && width > 0) {
    double factor = std::max(least, box.width() / width);
    font.setPixelSize(std::max(1, static_cast<int>(std::floor(font.pixelSize() * factor))));
    m = QFontMetricsF(font);
  }
  QString shown = m.elidedText(text, Qt::ElideRight, box.width());
  p.setFont(font);
  p.drawText(box, align, shown);
  return std::min(m.horizontalAdvance(shown), box.width());
}

void paint_pointer_symbol(QPainter& p, QPointF at, double size, QColor colour) {
  QPainterPath arrow;
  arrow.moveTo(at);
  arrow.lineTo(at + QPointF(0, size));
  arrow.lineTo(at + QPointF(size * 0.28, size * 0.74));
  arrow.lineTo(at + QPointF(size * 0.5, size * 1.0));
  arrow.lineTo(at + QPointF(size * 0.62, size * 0.92));
  arrow.lineTo(at + QPointF(size * 0.42, size * 0.66));
  arrow.lineTo(at + QPointF(size * 0.75, size * 0.66));
  arrow.closeSubpath();
  p.fillPath(arrow, colour);
}

}  // namespace

void paint_warning(QPainter& painter, const QRectF& box, bool dim, const QPalette& palette) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  double s = std::min(box.width(), box.height());
  QRectF sq(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  QFont font = sized(painter.font(), s * 0.8, QFont::Bold);
  painter.setFont(font);
  if (dim) {
    QColor grey = palette.color(QPalette::PlaceholderText);
    painter.setPen(QPen(grey, 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(sq.adjusted(0.6, 0.6, -0.6, -0.6));
    painter.drawText(sq, Qt::AlignCenter, "?");
  } else {
    QPainterPath triangle;
    triangle.moveTo(sq.center().x(), sq.top());
    triangle.lineTo(sq.right(), sq.bottom());
    triangle.lineTo(sq.left(), sq.bottom());
    triangle.closeSubpath();
    painter.fillPath(triangle, QColor(255, 149, 0));
    painter.setPen(Qt::white);
    painter.drawText(sq.adjusted(0, s * 0.2, 0, 0), Qt::AlignCenter, "!");
  }
  painter.restore();
}

TileParts tile_parts(const DeskScreen& screen, const QRectF& frame) {
  TileParts parts{frame, {}};
  std::vector<TileRow> rows = ScreenTile::rows(screen);
  RowFit f = ScreenTile::fit(rows.size(), frame.height());
  double y = frame.top() + kInsetY + kHeader + 1;
  for (std::size_t i = 0; i < f.drawn; ++i) {
    parts.rows.push_back(
        {QRectF(frame.left() + kInsetX, y, frame.width() - 2 * kInsetX, f.height), rows[i]});
    y += f.height + 1;
  }
  return parts;
}

void paint_tile(QPainter& p, const DeskScreen& screen, const QRectF& frame, const TileLook& look,
                const QPalette& palette) {
  const ScreenGreys g = ScreenGreys::of(look.dark);
  const QColor primary = palette.color(QPalette::WindowText);
  const QColor secondary = palette.color(QPalette::PlaceholderText);
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(look.pending ? 0.8 : 1.0);

  // The monitor: bezel, then the desktop inside it.
  QPainterPath bezel;
  bezel.addRoundedRect(frame, 6, 6);
  p.fillPath(bezel, g.bezel);
  p.setPen(QPen(g.bezelStroke, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
  QRectF desktop = frame.adjusted(g.bezelWidth, g.bezelWidth, -g.bezelWidth, -g.bezelWidth);
  QLinearGradient gradient(desktop.topLeft(), desktop.bottomLeft());
  gradient.setColorAt(0, g.desktopTop);
  gradient.setColorAt(1, g.desktopBottom);
  QPainterPath desk;
  desk.addRoundedRect(desktop, 3, 3);
  p.fillPath(desk, gradient);

  // The name pill.
  QRectF content = frame.adjusted(kInsetX, kInsetY, -kInsetX, -kInsetY);
  p.setClipRect(desktop);
  if (content.width() > 4 && content.height() > 4) {
    QFont bold = sized(p.font(), 10.5, QFont::DemiBold);
    QFont plain = sized(p.font(), 10.5);
    QString title = QString::fromStdString(screen.title());
    QString inches = frame.width() > 130 ? QString::fromStdString(screen.inches()) : QString();
    double symbol = look.pointerHere ? 10 + 4 : 0;
    double natural = 7 + symbol + QFontMetricsF(bold).horizontalAdvance(title) +
                     (inches.isEmpty() ? 0 : 4 + QFontMetricsF(plain).horizontalAdvance(inches)) +
                     7;
    double pillWidth = std::min(natural, content.width());
    QRectF pill(content.left(), content.top(), pillWidth, 16);
    QPainterPath capsule;
    capsule.addRoundedRect(pill, 8, 8);
    p.fillPath(capsule, g.pill);
    p.setPen(QPen(with_alpha(primary, 0.08), 1));
    p.drawRoundedRect(pill.adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
    double x = pill.left() + 7;
    if (look.pointerHere) {
      paint_pointer_symbol(p, {x + 1, pill.top() + 3}, 10, primary);
      x += symbol;
    }
    double room = pill.right() - 7 - x;
    double inchWidth = inches.isEmpty() ? 0 : QFontMetricsF(plain).horizontalAdvance(inches);
    p.setPen(primary);
    double used = draw_fitted(
        p,
        QRectF(x, pill.top(), std::max(0.0, room - (inchWidth ? inchWidth + 4 : 0)), pill.height()),
        title, bold, 0.7);
    if (!inches.isEmpty()) {
      p.setPen(secondary);
      draw_fitted(p, QRectF(x + used + 4, pill.top(), inchWidth, pill.height()), inches, plain,
                  0.7);
    }

    // The lines.
    std::vector<TileRow> rows = ScreenTile::rows(screen);
    RowFit f = ScreenTile::fit(rows.size(), frame.height());
    TileParts parts = tile_parts(screen, frame);
    QFont rowFont = sized(p.font(), f.height >= 16 ? 10.5 : 9.5);
    QFont rowBold = sized(p.font(), f.height >= 16 ? 10.5 : 9.5, QFont::DemiBold);
    for (const auto& [box, row] : parts.rows) {
      bool clickable = ScreenTile::clickable(row, screen, look.interactive);
      QPainterPath back;
      back.addRoundedRect(box, 3, 3);
      if (row.showing) {
        p.fillPath(back, g.showing);
        QRectF bar(box.left(), box.center().y() - box.height() * 0.3, 3, box.height() * 0.6);
        QPainterPath barPath;
        barPath.addRoundedRect(bar, 1, 1);
        p.fillPath(barPath, g.showingBar);
      } else if (clickable && look.hoverRow == row.id) {
        p.fillPath(back, with_alpha(primary, 0.07));
      }
      double rx = box.left() + 4;
      double right = box.right() - 4;
      if (!row.warning.empty()) right -= 12 + 4;
      if (!row.label.empty()) {
        QFontMetricsF m(rowFont);
        double w = std::max(34.0, m.horizontalAdvance(QString::fromStdString(row.label)));
        w = std::min(w, (right - rx) * 0.55);
        p.setPen(secondary);
        draw_fitted(p, QRectF(rx, box.top(), w, box.height()), QString::fromStdString(row.label),
                    rowFont, 0.75);
        rx += w + 4;
      }
      p.setPen(row.dim ? secondary : primary);
      double tw =
          draw_fitted(p, QRectF(rx, box.top(), std::max(0.0, right - rx), box.height()),
                      QString::fromStdString(row.text), row.showing ? rowBold : rowFont, 0.75);
      if (!row.warning.empty()) {
        paint_warning(p, QRectF(rx + tw + 4, box.center().y() - 6, 12, 12), row.dim, palette);
      }
    }
    if (f.hidden > 0) {
      double y = content.top() + kHeader + 1 + static_cast<double>(f.drawn) * (f.height + 1);
      p.setPen(secondary);
      p.setFont(sized(p.font(), 10));
      p.drawText(QRectF(content.left() + 4, y, content.width() - 4, f.height),
                 Qt::AlignLeft | Qt::AlignVCenter,
                 QString::number(static_cast<qulonglong>(f.hidden)) + " more\u2026");
    }
  }
  p.setClipping(false);
  p.setOpacity(1.0);

  if (look.pointerHere) {
    double w = std::max(frame.width() * 0.4, 12.0);
    QRectF mark(frame.center().x() - w / 2, frame.bottom() - 6 - 3, w, 3);
    QPainterPath cap;
    cap.addRoundedRect(mark, 1.5, 1.5);
    p.fillPath(cap, palette.color(QPalette::Highlight));
  }
  if (look.pending) {
    QPen dashed(secondary, 1.5);
    dashed.setDashPattern({5 / 1.5, 3 / 1.5});
    p.setPen(dashed);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame.adjusted(-2, -2, 2, 2), 7, 7);
  } else if (look.selected) {
    p.setPen(QPen(g.line, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(frame.adjusted(-3, -3, 3, 3), 8, 8);
  }
  p.restore();
}

void fill_menu(QMenu* menu, const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& entry : entries) {
    if (entry.separatorBefore && !menu->isEmpty()) menu->addSeparator();
    QString text = QString::fromStdString(entry.text);
    if (!entry.submenu.empty()) {
      fill_menu(menu->addMenu(text), entry.submenu);
    } else {
      QObject::connect(menu->addAction(text), &QAction::triggered, menu, entry.run);
    }
  }
}

std::string row_tooltip(const TileRow& row, bool clickable) {
  if (row.showing) return "On screen now";
  if (clickable) return "Click to switch to " + row.text;
  return row.warning;
}

std::string tile_label(const DeskScreen& screen) {
  std::string inches = screen.inches();
  return inches.empty() ? screen.title() : screen.title() + ", " + inches;
}

std::string row_label(const TileRow& row) {
  return row.label.empty() ? row.text : row.label + ", " + row.text;
}

}  // namespace veldrune::app
