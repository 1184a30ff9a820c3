#include "app/screens/screens_canvas.hpp"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "app/shell/appearance.hpp"

namespace veldrune::app {

namespace {

// A soft shadow under a rounded shape: rings of falling opacity out to the blur radius.
void paint_shadow(QPainter& p, const QRectF& shape, double opacity, double blur, double down) {
  p.save();
  p.setPen(Qt::NoPen);
  const int steps = std::max(2, static_cast<int>(blur));
  for (int i = steps; i >= 1; --i) {
    double grow = blur * i / steps;
    p.setBrush(QColor(0, 0, 0, static_cast<int>(255 * opacity / steps)));
    p.drawRoundedRect(shape.translated(0, down).adjusted(-grow / 2, -grow / 2, grow / 2, grow / 2),
                      6 + grow / 2, 6 + grow / 2);
  }
  p.restore();
}

}  // namespace

ScreensCanvas::ScreensCanvas(ScreensEditor& editor) : QWidget(nullptr), editor_(editor) {
  setMouseTracking(true);
  setAccessibleName("Screens");
  setFocusPolicy(editor_.options().interactive ? Qt::StrongFocus : Qt::NoFocus);
}

std::optional<QRectF> ScreensCanvas::tileRect(const std::string& key) const {
  const Viewport v = editor_.viewport();
  for (const ScreensEditor::Spot& spot : editor_.spots()) {
    auto r = spot.group.rects.find(key);
    if (r == spot.group.rects.end() || !editor_.screen(key)) continue;
    QPointF corner = v.point({spot.origin.x + r->second.minX(), spot.origin.y + r->second.minY()});
    return QRectF(corner, QSizeF(r->second.width() * v.scale, r->second.height() * v.scale));
  }
  return std::nullopt;
}

std::optional<ScreensCanvas::Hit> ScreensCanvas::hitAt(QPointF at) const {
  std::vector<ScreensEditor::Spot> spots = editor_.spots();
  // Later groups are drawn over earlier ones, so they are hit first.
  for (std::size_t i = spots.size(); i-- > 0;) {
    const ScreensEditor::Spot& spot = spots[i];
    for (const std::string& key : spot.group.keys) {
      const DeskScreen* screen = editor_.screen(key);
      auto r = spot.group.rects.find(key);
      if (!screen || r == spot.group.rects.end()) continue;
      const Viewport v = editor_.viewport();
      QPointF corner =
          v.point({spot.origin.x + r->second.minX(), spot.origin.y + r->second.minY()});
      QRectF frame(corner, QSizeF(r->second.width() * v.scale, r->second.height() * v.scale));
      if (!frame.contains(at)) continue;
      Hit hit{i, key, std::nullopt};
      for (const auto& [box, row] : tile_parts(*screen, frame).rows) {
        if (box.contains(at)) hit.row = row;
      }
      return hit;
    }
  }
  return std::nullopt;
}

std::vector<Segment> ScreensCanvas::crossings() const {
  const Model& model = editor_.model();
  if (!editor_.drag() && !editor_.edited() && !model.layoutDraft()) {
    std::vector<Segment> out;
    for (const ScreenLayout::Segment& s : editor_.layout().segments) {
      out.push_back({{s.x1_mm, s.y1_mm}, {s.x2_mm, s.y2_mm}});
    }
    return out;
  }
  std::vector<std::pair<std::string, Rect>> rects;
  for (const ScreensEditor::Spot& spot : editor_.spots()) {
    if (!spot.placed) continue;
    for (const Rect& r : spot.group.rectList())
      rects.push_back({spot.group.id(), r.moved(spot.origin)});
  }
  return shared_edges(rects);
}

QPointF ScreensCanvas::focusAnchor() const {
  const Viewport v = editor_.viewport();
  const auto& selection = editor_.model().deskSelection();
  if (editor_.options().interactive && selection) {
    auto at = editor_.position(*selection);
    const DeskScreen* screen = editor_.screen(*selection);
    if (at && screen) {
      MMSize size = screen->size();
      return v.point({at->x + size.width / 2, at->y + size.height / 2});
    }
  }
  Rect content = editor_.content();
  if (content.null) return v.point({0, 0});
  return v.point({content.midX(), content.midY()});
}

void ScreensCanvas::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const QColor primary = pal.color(QPalette::WindowText);
  const bool dark = appearance_of(pal) == Appearance::dark;
  QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath background;
  background.addRoundedRect(bounds, 8, 8);
  p.fillPath(background, with_alpha(primary, 0.04));
  // Keyboard focus shows as a ring in the accent colour, so the arrow keys' target is plain.
  if (hasFocus()) {
    p.setPen(QPen(pal.color(QPalette::Highlight), 2));
  } else {
    p.setPen(QPen(with_alpha(primary, 0.1), 1));
  }
  p.drawPath(background);
  p.setClipPath(background);

  const Viewport v = editor_.viewport();
  const Model& model = editor_.model();
  const bool interactive = editor_.options().interactive;
  const ScreensEditor::Positions working = editor_.working();
  for (const ScreensEditor::Spot& spot : editor_.spots()) {
    bool dragged = editor_.drag() && editor_.drag()->group == spot.group.id();
    for (const std::string& key : spot.group.keys) {
      if (auto frame = tileRect(key); frame && spot.group.rects.contains(key)) {
        if (dragged) {
          paint_shadow(p, *frame, 0.3, 8, 3);
        } else {
          paint_shadow(p, *frame, 0.12, 2, 1);
        }
      }
    }
    for (const std::string& key : spot.group.keys) {
      const DeskScreen* screen = editor_.screen(key);
      auto r = spot.group.rects.find(key);
      if (!screen || r == spot.group.rects.end()) continue;
      QPointF corner =
          v.point({spot.origin.x + r->second.minX(), spot.origin.y + r->second.minY()});
      QRectF frame(corner, QSizeF(r->second.width() * v.scale, r->second.height() * v.scale));
      TileLook look;
      look.selected = interactive && model.deskSelection() == key;
      look.pointerHere = ScreenTile::pointerHere(editor_.layout(), *screen);
      look.pending = interactive && (!spot.placed || !working.contains(key));
      look.interactive = interactive;
      look.dark = dark;
      look.hoverRow = hoverRow_;
      paint_tile(p, *screen, frame, look, pal);
    }
  }

  std::vector<Segment> lines = crossings();
  if (!lines.empty()) {
    QPainterPath path;
    for (const auto& [a, b] : lines) {
      path.moveTo(v.point(a));
      path.lineTo(v.point(b));
    }
    QPen under(pal.color(QPalette::Window), 9, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    under.setMiterLimit(10);
    p.strokePath(path, under);
    QPen over(dark ? QColor(255, 255, 255) : QColor(0, 0, 0, 228), 4, Qt::SolidLine, Qt::RoundCap,
              Qt::MiterJoin);
    over.setMiterLimit(10);
    p.strokePath(path, over);
  }
}

void ScreensCanvas::select(const std::string& key) {
  editor_.model().setDeskSelection(key);
  setFocus(Qt::MouseFocusReason);
}

void ScreensCanvas::mousePressEvent(QMouseEvent* event) {
  if (!editor_.options().interactive || event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  press_ = Press{event->position(), hitAt(event->position()), false};
}

void ScreensCanvas::mouseMoveEvent(QMouseEvent* event) {
  if (press_ && press_->hit) {
    QPointF travel = event->position() - press_->at;
    if (!press_->dragging && std::hypot(travel.x(), travel.y()) >= 3) press_->dragging = true;
    if (press_->dragging) {
      bool precise = event->modifiers() & (Qt::AltModifier | Qt::ControlModifier);
      std::vector<ScreensEditor::Spot> spots = editor_.spots();
      const std::string id = editor_.spots().at(press_->hit->spot).group.id();
      for (const ScreensEditor::Spot& spot : spots) {
        if (spot.group.id() == id) {
          ScreensEditor::Spot from = spot;
          if (editor_.drag()) from.origin = editor_.drag()->start;
          if (!editor_.drag()) setFocus(Qt::MouseFocusReason);
          editor_.dragChanged(from, travel, precise);
          break;
        }
      }
      return;
    }
  }
  std::string hover;
  if (auto hit = hitAt(event->position()); hit && hit->row) hover = hit->row->id;
  if (hover != hoverRow_) {
    hoverRow_ = hover;
    update();
  }
}

void ScreensCanvas::mouseReleaseEvent(QMouseEvent* event) {
  if (!press_ || event->button() != Qt::LeftButton) return;
  Press press = *press_;
  press_.reset();
  if (press.dragging) {
    editor_.dragEnded(event->modifiers() & (Qt::AltModifier | Qt::ControlModifier));
    return;
  }
  if (!press.hit) {
    editor_.model().setDeskSelection(std::nullopt);
    setFocus(Qt::MouseFocusReason);
    return;
  }
  const DeskScreen* screen = editor_.screen(press.hit->key);
  if (screen && press.hit->row && ScreenTile::clickable(*press.hit->row, *screen, true)) {
    editor_.model().switchTo(press.hit->row->node, press.hit->row->machine);
    return;
  }
  select(press.hit->key);
}

void ScreensCanvas::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void ScreensCanvas::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  update();
}

void ScreensCanvas::leaveEvent(QEvent* event) {
  if (!hoverRow_.empty()) {
    hoverRow_.clear();
    update();
  }
  QWidget::leaveEvent(event);
}

void ScreensCanvas::keyPressEvent(QKeyEvent* event) {
  if (!editor_.options().interactive) {
    QWidget::keyPressEvent(event);
    return;
  }
  const bool shift = event->modifiers() & Qt::ShiftModifier;
  switch (event->key()) {
    case Qt::Key_Up:
      return editor_.move(ScreensEditor::Direction::up, shift);
    case Qt::Key_Down:
      return editor_.move(ScreensEditor::Direction::down, shift);
    case Qt::Key_Left:
      return editor_.move(ScreensEditor::Direction::left, shift);
    case Qt::Key_Right:
      return editor_.move(ScreensEditor::Direction::right, shift);
    case Qt::Key_Delete:
    case Qt::Key_Backspace: {
      const auto& selection = editor_.model().deskSelection();
      if (selection) {
        if (auto g = editor_.group(*selection)) editor_.remove(*g);
      }
      return;
    }
    case Qt::Key_Menu:
      break;
    case Qt::Key_F10:
      if (!shift) return QWidget::keyPressEvent(event);
      break;
    default:
      return QWidget::keyPressEvent(event);
  }
  const auto& selection = editor_.model().deskSelection();
  std::vector<MenuEntry> entries = keyboardMenu();
  if (!selection || entries.empty()) return;
  QPoint at = rect().center();
  if (auto frame = tileRect(*selection)) at = frame->center().toPoint();
  showMenu(entries, mapToGlobal(at));
}

std::vector<MenuEntry> ScreensCanvas::groupMenu(const ScreensEditor::Spot& spot) const {
  ScreensEditor& editor = editor_;
  DeskGroup group = spot.group;
  if (spot.placed)
    return {{"Remove from layout", false, [&editor, group] { editor.remove(group); }}};
  return {{"Add to layout", false, [&editor, group] {
             editor.set(group,
                        LayoutGeometry::nextFree(group.rectList(), editor.others(group.id())));
           }}};
}

std::vector<MenuEntry> ScreensCanvas::menuAt(QPointF at) const {
  if (!editor_.options().interactive) return {};
  auto hit = hitAt(at);
  if (!hit) return {};
  if (hit->row) {
    std::vector<MenuEntry> own =
        ScreenTile::menu(*hit->row, *editor_.screen(hit->key), editor_.model());
    if (!own.empty()) return own;
  }
  return groupMenu(editor_.spots().at(hit->spot));
}

std::vector<MenuEntry> ScreensCanvas::keyboardMenu() const {
  const auto& selection = editor_.model().deskSelection();
  if (!editor_.options().interactive || !selection) return {};
  const DeskScreen* screen = editor_.screen(*selection);
  if (!screen) return {};
  std::vector<MenuEntry> entries;
  for (const ScreensEditor::Spot& spot : editor_.spots()) {
    if (std::find(spot.group.keys.begin(), spot.group.keys.end(), *selection) !=
        spot.group.keys.end()) {
      entries = groupMenu(spot);
    }
  }
  bool first = true;
  for (const TileRow& row : ScreenTile::rows(*screen)) {
    std::vector<MenuEntry> own = ScreenTile::menu(row, *screen, editor_.model());
    if (own.empty()) continue;
    entries.push_back({row_label(row), first, nullptr, std::move(own)});
    first = false;
  }
  return entries;
}

void ScreensCanvas::showMenu(const std::vector<MenuEntry>& entries, QPoint global) {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  fill_menu(menu, entries);
  menu->popup(global);
}

void ScreensCanvas::contextMenuEvent(QContextMenuEvent* event) {
  if (event->reason() == QContextMenuEvent::Keyboard) {
    std::vector<MenuEntry> entries = keyboardMenu();
    if (!entries.empty()) showMenu(entries, event->globalPos());
    return;
  }
  std::vector<MenuEntry> entries = menuAt(event->pos());
  if (!entries.empty()) showMenu(entries, event->globalPos());
}

bool ScreensCanvas::event(QEvent* e) {
  if (e->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(e);
    auto hit = hitAt(help->pos());
    QString tip;
    if (hit && hit->row) {
      const DeskScreen* screen = editor_.screen(hit->key);
      tip = QString::fromStdString(row_tooltip(
          *hit->row, ScreenTile::clickable(*hit->row, *screen, editor_.options().interactive)));
    }
    if (tip.isEmpty()) {
      QToolTip::hideText();
      e->ignore();
    } else {
      QToolTip::showText(help->globalPos(), tip, this);
    }
    return true;
  }
  return QWidget::event(e);
}

// Tab walks through the monitors before it leaves the canvas.
bool ScreensCanvas::focusNextPrevChild(bool next) {
  if (!hasFocus() || !editor_.options().interactive) return QWidget::focusNextPrevChild(next);
  std::vector<std::string> keys;
  for (const ScreensEditor::Spot& spot : editor_.spots()) {
    for (const std::string& key : spot.group.keys) keys.push_back(key);
  }
  const auto& selection = editor_.model().deskSelection();
  auto at = selection ? std::find(keys.begin(), keys.end(), *selection) : keys.end();
  std::ptrdiff_t index = at == keys.end() ? -1 : at - keys.begin();
  std::ptrdiff_t wanted =
      at == keys.end() ? (next ? 0 : std::ptrdiff_t(keys.size()) - 1) : index + (next ? 1 : -1);
  if (wanted < 0 || wanted >= std::ptrdiff_t(keys.size())) {
    return QWidget::focusNextPrevChild(next);
  }
  editor_.model().setDeskSelection(keys[static_cast<std::size_t>(wanted)]);
  return true;
}

}  // namespace veldrune::app
