#include "app/screens/screens_editor.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNativeGestureEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/panes/engine_line.hpp"
#include "app/screens/advanced_screen.hpp"
#include "app/screens/screens_canvas.hpp"
#include "app/screens/selected_inputs.hpp"

namespace veldrune::app {

namespace {

constexpr double kCallout = 12;

QFont callout(QFont font) {
  font.setPixelSize(static_cast<int>(kCallout));
  return font;
}

QLabel* secondary_label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// The canvas area: the scroll area holding the canvas, and the zoom row over its corner.
class CanvasArea final : public QWidget {
 public:
  CanvasArea(std::function<void(bool)> resized, QWidget* parent)
      : QWidget(parent), resized_(std::move(resized)) {}
  std::function<void()> placeOverlay;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (!children().isEmpty()) resized_(event->size().width() != event->oldSize().width());
    if (placeOverlay) placeOverlay();
  }

 private:
  std::function<void(bool)> resized_;
};

QToolButton* small_button(const QString& text, const QString& help, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setText(text);
  button->setToolTip(help);
  button->setAccessibleName(help);
  button->setAutoRaise(false);
  button->setFocusPolicy(Qt::TabFocus);
  return button;
}

}  // namespace

void ask_clear_layout(QWidget* parent, std::function<void()> clear) {
  auto* box = new QMessageBox(parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName("clear-layout");
  box->setIcon(QMessageBox::Warning);
  box->setText("Clear the screen layout?");
  box->setInformativeText(
      "The pointer stops crossing to other computers, on every computer in it.");
  QPushButton* destroy = box->addButton("Clear layout", QMessageBox::DestructiveRole);
  box->addButton(QMessageBox::Cancel);
  box->setDefaultButton(QMessageBox::Cancel);
  QObject::connect(destroy, &QPushButton::clicked, box, std::move(clear));
  box->open();
}

ScreensEditor::ScreensEditor(Model& model, EditorOptions options, QWidget* parent)
    : QWidget(parent), model_(model), options_(options), beep_([] { QApplication::beep(); }) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 4);
  column->setSpacing(10);

  // A new width changes the height the content needs; the height follows it.
  auto* area = new CanvasArea(
      [this](bool wider) {
        relayout();
        if (wider) fit_height();
      },
      this);
  area_ = area;
  area_->setObjectName("screens-canvas-area");
  scroll_ = new QScrollArea(area_);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(false);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setAutoFillBackground(false);
  canvas_ = new ScreensCanvas(*this);
  scroll_->setWidget(canvas_);
  scroll_->viewport()->installEventFilter(this);
  area_->installEventFilter(this);
  canvas_->installEventFilter(this);
  canvas_->grabGesture(Qt::PinchGesture);

  zoomRow_ = new QWidget(area_);
  auto* zoomLayout = new QHBoxLayout(zoomRow_);
  zoomLayout->setContentsMargins(0, 0, 0, 0);
  zoomLayout->setSpacing(4);
  QToolButton* out = small_button("\u2212", "Zoom out", zoomRow_);
  QToolButton* in = small_button("+", "Zoom in", zoomRow_);
  QToolButton* fitButton = small_button("Fit", "Fit the screens", zoomRow_);
  fitButton->setAccessibleName("Fit");
  expandButton_ = small_button("\u2922", "Expand the arrangement", zoomRow_);
  for (QToolButton* b : {out, in, fitButton, expandButton_}) zoomLayout->addWidget(b);
  connect(out, &QToolButton::clicked, this, [this] { setZoom(zoom_ * 0.8); });
  connect(in, &QToolButton::clicked, this, [this] { setZoom(zoom_ * 1.25); });
  connect(fitButton, &QToolButton::clicked, this, [this] { fit(); });
  connect(expandButton_, &QToolButton::clicked, this, [this] {
    setExpanded(!expanded_);
    emit expandedChanged(expanded_);
  });
  // Anywhere in the window, but only while there is something to collapse.
  escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  escape_->setContext(Qt::WindowShortcut);
  escape_->setEnabled(false);
  connect(escape_, &QShortcut::activated, this, [this] {
    if (options_.expandable && expanded_) {
      setExpanded(false);
      emit expandedChanged(false);
    }
  });
  area->placeOverlay = [this] {
    zoomRow_->adjustSize();
    bool scrolls = canvasSize_.width() > areaSize_.width() + 0.5 ||
                   canvasSize_.height() > areaSize_.height() + 0.5;
    int inset = scrolls ? 18 : 8;
    zoomRow_->move(area_->width() - zoomRow_->width() - inset,
                   area_->height() - zoomRow_->height() - inset);
    zoomRow_->raise();
  };
  column->addWidget(area_);

  // The controls under the canvas.
  controls_ = new QWidget(this);
  sends_commands(controls_);
  controls_->setFont(callout(font()));
  auto* controlsColumn = new QVBoxLayout(controls_);
  controlsColumn->setContentsMargins(0, 0, 0, 0);
  controlsColumn->setSpacing(8);
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  hint_ = secondary_label("", controls_);
  hint_->setWordWrap(true);
  title_ = new QLabel(controls_);
  QFont medium = title_->font();
  medium.setWeight(QFont::Medium);
  title_->setFont(medium);
  title_->setMaximumWidth(220);
  fields_ = new QWidget(controls_);
  auto* fieldRow = new QHBoxLayout(fields_);
  fieldRow->setContentsMargins(0, 0, 0, 0);
  fieldRow->setSpacing(4);
  auto number_field = [this](const char* name) {
    auto* field = new QLineEdit(fields_);
    field->setAccessibleName(name);
    field->setFixedWidth(56);
    field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    field->setValidator(new QIntValidator(-1000000, 1000000, field));
    return field;
  };
  x_ = number_field("X");
  y_ = number_field("Y");
  fieldRow->addWidget(secondary_label("X", fields_));
  fieldRow->addWidget(x_);
  fieldRow->addSpacing(4);
  fieldRow->addWidget(secondary_label("Y", fields_));
  fieldRow->addWidget(y_);
  fieldRow->addWidget(secondary_label("mm", fields_));
  size_ = secondary_label("", controls_);
  connect(x_, &QLineEdit::editingFinished, this, [this] {
    if (x_->isModified()) typePosition(QLocale().toInt(x_->text()), std::nullopt);
    x_->setModified(false);
  });
  connect(y_, &QLineEdit::editingFinished, this, [this] {
    if (y_->isModified()) typePosition(std::nullopt, QLocale().toInt(y_->text()));
    y_->setModified(false);
  });
  revert_ = new QPushButton("Revert", controls_);
  apply_ = new QPushButton("Apply", controls_);
  connect(revert_, &QPushButton::clicked, this, [this] { revert(); });
  connect(apply_, &QPushButton::clicked, this, [this] { apply(); });
  row->addWidget(hint_, 1);
  row->addWidget(title_);
  row->addWidget(fields_);
  row->addWidget(size_);
  row->addStretch(0);
  row->addWidget(revert_);
  row->addWidget(apply_);
  controlsColumn->addLayout(row);

  inputs_ = new QWidget(controls_);
  inputsLayout_ = new QVBoxLayout(inputs_);
  inputsLayout_->setContentsMargins(0, 0, 0, 0);
  controlsColumn->addWidget(inputs_);

  advancedToggle_ = new QToolButton(controls_);
  advancedToggle_->setText("Advanced");
  advancedToggle_->setCheckable(true);
  advancedToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  advancedToggle_->setAutoRaise(true);
  connect(advancedToggle_, &QToolButton::toggled, this,
          [this](bool on) { model_.setDeskAdvanced(on); });
  controlsColumn->addWidget(advancedToggle_);
  auto* advancedHolder = new QWidget(controls_);
  advancedBox_ = new QVBoxLayout(advancedHolder);
  advancedBox_->setContentsMargins(0, 6, 0, 0);
  controlsColumn->addWidget(advancedHolder);
  column->addWidget(controls_);
  column->addStretch(1);

  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    switch (field) {
      case Model::Field::deskEdit:
      case Model::Field::deskSelection:
      case Model::Field::deskAdvanced:
      case Model::Field::layoutDraft:
        refresh();
        break;
      default:
        break;
    }
  });
  refresh();
}

ScreensEditor::~ScreensEditor() = default;

void ScreensEditor::setArrangement(const ScreenLayout& layout, const Positions& positions) {
  layout_ = layout;
  positions_ = positions;
  // Shown before its first arrangement came, the editor selects once it has one.
  if (selectPending_ && isVisible()) selectInitially();
  refresh();
}

void ScreensEditor::setCanvasHeight(double points) {
  if (options_.canvasHeight == points) return;
  options_.canvasHeight = points;
  refresh();
}

void ScreensEditor::setExpanded(bool on) {
  if (expanded_ == on) return;
  expanded_ = on;
  zoom_ = 1;
  refresh();
}

QWidget* ScreensEditor::advancedSheet() const { return advanced_; }

void ScreensEditor::beep() const {
  if (beep_) beep_();
}

// --- Derived values

ScreensEditor::Positions ScreensEditor::working() const {
  if (options_.interactive && model_.deskEdit()) return *model_.deskEdit();
  return positions_;
}

bool ScreensEditor::edited() const {
  return options_.interactive && model_.deskEdit() && *model_.deskEdit() != positions_;
}

std::vector<DeskGroup> ScreensEditor::groups() const {
  return DeskLayout::groups(layout_.desk.screens, working(), layout_.computers);
}

std::vector<ScreensEditor::Spot> ScreensEditor::spots() const {
  const Positions positions = working();
  std::vector<DeskGroup> all = groups();
  std::vector<Spot> out;
  Rect placed = Rect::none();
  std::vector<const DeskGroup*> waiting;
  for (const DeskGroup& g : all) {
    auto origin = DeskLayout::origin(g, positions);
    if (!origin) {
      waiting.push_back(&g);
      continue;
    }
    LayoutPoint at = drag_ && drag_->group == g.id() ? drag_->origin : *origin;
    out.push_back({g, at, true});
    placed = placed.united(Rect::at(*origin, g.size()));
  }
  LayoutPoint row =
      placed.null ? LayoutPoint{0, 0} : LayoutPoint{placed.minX(), placed.maxY() + 120};
  for (const DeskGroup* g : waiting) {
    LayoutPoint at = drag_ && drag_->group == g->id() ? drag_->origin : row;
    out.push_back({*g, at, false});
    row.x += g->size().width + 60;
  }
  return out;
}

std::vector<Rect> ScreensEditor::others(const std::string& group_id) const {
  const Positions positions = working();
  std::vector<Rect> out;
  for (const DeskGroup& g : groups()) {
    if (g.id() == group_id) continue;
    if (auto origin = DeskLayout::origin(g, positions)) {
      for (const Rect& r : LayoutGeometry::moved(g.rectList(), *origin)) out.push_back(r);
    }
  }
  return out;
}

Rect ScreensEditor::content() const {
  Rect all = Rect::none();
  for (const Spot& s : spots()) all = all.united(Rect::at(s.origin, s.group.size()));
  return all;
}

double ScreensEditor::minScale() const {
  if (!options_.interactive || !options_.expandable) return 0;
  double narrowest = 0;
  for (const DeskScreen& s : layout_.desk.screens) {
    double w = s.size().width;
    if (w > 0 && (narrowest == 0 || w < narrowest)) narrowest = w;
  }
  return narrowest > 0 ? std::min(140 / narrowest, 1.5) : 0;
}

std::optional<LayoutPoint> ScreensEditor::position(const std::string& key) const {
  for (const Spot& s : spots()) {
    if (std::find(s.group.keys.begin(), s.group.keys.end(), key) == s.group.keys.end()) continue;
    auto r = s.group.rects.find(key);
    if (r == s.group.rects.end()) return std::nullopt;
    return LayoutPoint{s.origin.x + r->second.minX(), s.origin.y + r->second.minY()};
  }
  return std::nullopt;
}

const DeskScreen* ScreensEditor::screen(const std::string& key) const {
  for (const DeskScreen& s : layout_.desk.screens) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

std::optional<DeskGroup> ScreensEditor::group(const std::string& key) const {
  for (const DeskGroup& g : groups()) {
    if (std::find(g.keys.begin(), g.keys.end(), key) != g.keys.end()) return g;
  }
  return std::nullopt;
}

std::string ScreensEditor::hint() const {
  const Positions positions = working();
  if (positions.empty()) return "Drag the screens to where they sit on your desk, then Apply.";
  for (const Spot& s : spots()) {
    bool missing = std::any_of(s.group.keys.begin(), s.group.keys.end(),
                               [&](const std::string& k) { return !positions.contains(k); });
    if (!s.placed || missing) {
      return "Dashed screens aren't in the layout. Move them into place to add them.";
    }
  }
  return "Select a screen to move it with the arrow keys. Click a computer to switch to it.";
}

// --- Edits

void ScreensEditor::set(const DeskGroup& group, LayoutPoint at) {
  Positions positions = working();
  for (const std::string& key : group.keys) positions.erase(key);
  for (auto& [key, point] : DeskLayout::positions(group, at)) positions[key] = point;
  model_.setDeskEdit(std::move(positions));
}

void ScreensEditor::remove(const DeskGroup& group) {
  Positions positions = working();
  for (const std::string& key : group.keys) positions.erase(key);
  model_.setDeskEdit(std::move(positions));
}

void ScreensEditor::nudge(const DeskGroup& group, double dx, double dy) {
  for (const Spot& s : spots()) {
    if (s.group.id() != group.id()) continue;
    LayoutPoint target{s.origin.x + dx, s.origin.y + dy};
    if (LayoutGeometry::overlaps(s.group.rectList(), target, others(group.id()))) {
      beep();
      return;
    }
    set(s.group, target);
    return;
  }
}

void ScreensEditor::move(Direction direction, bool tenMillimetres) {
  if (!options_.interactive) return;
  std::optional<std::string> key = model_.deskSelection();
  if (!key) {
    for (const DeskScreen& s : layout_.desk.screens) {
      if (s.this_) {
        key = s.key;
        break;
      }
    }
  }
  if (!key) return;
  std::optional<DeskGroup> g = group(*key);
  if (!g) return;
  model_.setDeskSelection(*key);
  double step = tenMillimetres ? 10 : 1;
  switch (direction) {
    case Direction::up:
      return nudge(*g, 0, -step);
    case Direction::down:
      return nudge(*g, 0, step);
    case Direction::left:
      return nudge(*g, -step, 0);
    case Direction::right:
      return nudge(*g, step, 0);
  }
}

void ScreensEditor::typePosition(std::optional<double> x, std::optional<double> y) {
  const auto& selection = model_.deskSelection();
  if (!selection) return;
  auto at = position(*selection);
  auto g = group(*selection);
  if (!at || !g) return;
  auto r = g->rects.find(*selection);
  if (r == g->rects.end()) return;
  LayoutPoint shown{round_mm(at->x), round_mm(at->y)};
  LayoutPoint origin{x.value_or(shown.x) - r->second.minX(),
                     y.value_or(shown.y) - r->second.minY()};
  if (LayoutGeometry::overlaps(g->rectList(), origin, others(g->id()))) {
    beep();
    refreshControls();
    return;
  }
  set(*g, origin);
}

void ScreensEditor::apply() {
  if (!model_.deskEdit()) return;
  Positions positions = *model_.deskEdit();
  if (positions.empty()) {
    // Clearing every computer's layout asks first, as "Clear layout" does.
    ask_clear_layout(this, [this] {
      model_.setDeskEdit(std::nullopt);
      model_.saveScreens({});
    });
    return;
  }
  model_.setDeskEdit(std::nullopt);
  model_.saveScreens(positions);
}

void ScreensEditor::revert() { model_.setDeskEdit(std::nullopt); }

// --- Dragging

void ScreensEditor::dragChanged(const Spot& spot, QPointF travel, bool precise) {
  if (!options_.interactive) return;
  const DeskGroup& g = spot.group;
  if (!drag_) {
    frozen_ = viewport_;
    frozenSize_ = canvasSize_;
    drag_ = Drag{g.id(), spot.origin, spot.origin};
    const auto& selection = model_.deskSelection();
    if (!selection || std::find(g.keys.begin(), g.keys.end(), *selection) == g.keys.end()) {
      model_.setDeskSelection(g.keys.empty() ? std::nullopt
                                             : std::optional<std::string>(g.keys.front()));
    }
  }
  double scale = frozen_->scale;
  LayoutPoint wanted{drag_->start.x + travel.x() / scale, drag_->start.y + travel.y() / scale};
  if (precise) {
    drag_->origin = {round_mm(wanted.x), round_mm(wanted.y)};
  } else {
    drag_->origin = LayoutGeometry::snapped(g.rectList(), wanted, others(g.id()));
  }
  canvas_->update();
}

void ScreensEditor::dragEnded(bool precise) {
  if (!drag_) return;
  Drag done = *drag_;
  std::optional<DeskGroup> g;
  for (const DeskGroup& candidate : groups()) {
    if (candidate.id() == done.group) g = candidate;
  }
  drag_.reset();
  frozen_.reset();
  frozenSize_.reset();
  if (!g) return refresh();
  std::vector<Rect> rects = g->rectList();
  std::vector<Rect> around = others(g->id());
  std::optional<LayoutPoint> target;
  if (!precise || LayoutGeometry::overlaps(rects, done.origin, around)) {
    target = LayoutGeometry::resolve(rects, done.origin, around);
  } else {
    target = LayoutPoint{round_mm(done.origin.x), round_mm(done.origin.y)};
  }
  if (!target || (*target == done.start && DeskLayout::origin(*g, working()))) return refresh();
  set(*g, *target);
}

// --- Zoom and layout

ScreensEditor::Scales ScreensEditor::scales(QSizeF size) const {
  Scales s;
  s.fit = Viewport::fitting(content(), size, 0.05);
  s.base = std::max(s.fit.scale, minScale());
  s.effective = std::min(std::max(3 * s.base, 1.5), std::max(zoom_ * s.base, s.fit.scale));
  return s;
}

void ScreensEditor::setZoom(double wanted) {
  Scales s = scales(areaSize_);
  zoom_ = std::min(std::max(3 * s.base, 1.5), std::max(wanted * s.base, s.fit.scale)) / s.base;
  relayout();
  scrollToFocus();
}

void ScreensEditor::fit() {
  zoom_ = 1;
  relayout();
  scrollToFocus();
}

double ScreensEditor::areaHeight() const {
  if (options_.expandable && expanded_) return options_.canvasHeight;
  Rect c = content();
  if (c.null || c.width() <= 0) return 150;
  Rect p = Viewport::padded(c, 0.05);
  double fitScale = canvasWidth_ / p.width();
  double base = std::max(fitScale, minScale());
  double k = std::min(std::max(3 * base, 1.5), std::max(zoom_ * base, fitScale));
  double h = p.height() * k + 24;
  if (k > fitScale + 0.0001) h += 16;
  h = std::max(h, 160.0);
  h = std::min(h, options_.canvasHeight);
  return std::round(h);
}

void ScreensEditor::relayout() {
  areaSize_ = area_->size();
  canvasWidth_ = areaSize_.width();
  if (frozen_) {
    viewport_ = *frozen_;
    canvasSize_ = frozenSize_.value_or(areaSize_);
  } else {
    Scales s = scales(areaSize_);
    if (s.effective <= s.fit.scale + 0.0001) {
      viewport_ = s.fit;
      canvasSize_ = areaSize_;
    } else {
      Rect p = Viewport::padded(content());
      double k = s.effective;
      QSizeF size(std::max(areaSize_.width(), p.width() * k),
                  std::max(areaSize_.height(), p.height() * k));
      // Scroll bars here always take room: a canvas that scrolls one way gives up the bar's
      // width the other way rather than scrolling both ways.
      double bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
      if (size.width() > areaSize_.width() && size.height() == areaSize_.height()) {
        size.setHeight(std::max(p.height() * k, areaSize_.height() - bar));
      }
      if (size.height() > areaSize_.height() && size.width() == areaSize_.width()) {
        size.setWidth(std::max(p.width() * k, areaSize_.width() - bar));
      }
      canvasSize_ = size;
      viewport_ = Viewport::centred(p, size, k);
    }
  }
  scroll_->setGeometry(0, 0, area_->width(), area_->height());
  canvas_->setFixedSize(std::max(1, int(std::ceil(canvasSize_.width()))),
                        std::max(1, int(std::ceil(canvasSize_.height()))));
  bool showZoom = options_.interactive && options_.expandable && (!working().empty() || expanded_);
  zoomRow_->setVisible(showZoom);
  if (auto* area = static_cast<CanvasArea*>(area_); area->placeOverlay) area->placeOverlay();
  canvas_->update();
}

void ScreensEditor::scrollToFocus() {
  QPointer<ScreensEditor> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    QPointF at = self->canvas_->focusAnchor();
    self->scroll_->ensureVisible(int(at.x()), int(at.y()), self->scroll_->viewport()->width() / 2,
                                 self->scroll_->viewport()->height() / 2);
  });
}

void ScreensEditor::selectInitially() {
  if (layout_.desk.screens.empty()) return;
  selectPending_ = false;
  if (!options_.interactive || model_.deskSelection()) return;
  for (const DeskScreen& s : layout_.desk.screens) {
    if (!s.this_) continue;
    for (const DeskScreen::Computer& c : s.computers) {
      if (c.this_ && s.isShowing(c.node_id)) return model_.setDeskSelection(s.key);
    }
  }
  for (const DeskScreen& s : layout_.desk.screens) {
    if (s.this_) return model_.setDeskSelection(s.key);
  }
}

void ScreensEditor::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  selectPending_ = true;
  selectInitially();
  relayout();
  scrollToFocus();
}

bool ScreensEditor::eventFilter(QObject* watched, QEvent* event) {
  const bool zooming = options_.interactive && options_.expandable;
  if (event->type() == QEvent::Wheel && zooming) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    bool held = wheel->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    if (held && wheel->angleDelta().y() != 0) {
      bool precise = !wheel->pixelDelta().isNull();
      double d = precise ? wheel->pixelDelta().y() : wheel->angleDelta().y() / 120.0;
      setZoom(zoom_ * std::exp(d * (precise ? 0.01 : 0.1)));
      return true;
    }
  }
  if (event->type() == QEvent::NativeGesture && zooming) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    switch (gesture->gestureType()) {
      case Qt::BeginNativeGesture:
        pinchBase_ = zoom_;
        pinch_ = 1;
        return true;
      case Qt::ZoomNativeGesture:
        if (!pinchBase_) pinchBase_ = zoom_;
        pinch_ += gesture->value();
        setZoom(pinch_ * *pinchBase_);
        return true;
      case Qt::EndNativeGesture:
        pinchBase_.reset();
        return true;
      default:
        break;
    }
  }
  if (watched == canvas_ && event->type() == QEvent::PaletteChange) canvas_->update();
  return QWidget::eventFilter(watched, event);
}

// --- Controls

void ScreensEditor::refresh() {
  if (expandButton_) {
    expandButton_->setVisible(options_.expandable);
    expandButton_->setText(expanded_ ? "\u2921" : "\u2922");
    QString help = expanded_ ? "Show the whole page" : "Expand the arrangement";
    expandButton_->setToolTip(help);
    expandButton_->setAccessibleName(help);
  }
  escape_->setEnabled(options_.expandable && expanded_);
  fit_height();
  relayout();
  refreshControls();
}

void ScreensEditor::fit_height() {
  int height = static_cast<int>(areaHeight());
  if (area_->height() != height) area_->setFixedHeight(height);
}

void ScreensEditor::refreshControls() {
  const auto& selection = model_.deskSelection();
  const DeskScreen* selected = selection ? screen(*selection) : nullptr;
  // The canvas is one element for assistive technologies: it says what is selected.
  canvas_->setAccessibleDescription(QString::fromStdString(
      selected && options_.interactive ? "Selected: " + tile_label(*selected) : hint()));
  const bool show = options_.interactive && (options_.applyButtons || selected);
  controls_->setVisible(show);
  if (!show) return;

  std::optional<LayoutPoint> at = selected ? position(selected->key) : std::nullopt;
  hint_->setVisible(!at && options_.showHint);
  hint_->setText(QString::fromStdString(hint()));
  title_->setVisible(at.has_value());
  fields_->setVisible(at.has_value());
  size_->setVisible(at.has_value());
  if (at && selected) {
    // The name gives way first: cut with an ellipsis, whole in its tooltip.
    QString title = QString::fromStdString(selected->title());
    title_->setText(title_->fontMetrics().elidedText(title, Qt::ElideRight, 220));
    title_->setToolTip(title);
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString xs = locale.toString(static_cast<qlonglong>(whole_mm(at->x)));
    QString ys = locale.toString(static_cast<qlonglong>(whole_mm(at->y)));
    if (!x_->hasFocus() || !x_->isModified()) x_->setText(xs);
    if (!y_->hasFocus() || !y_->isModified()) y_->setText(ys);
    MMSize size = selected->size();
    size_->setText(QString("%1 \u00d7 %2 mm")
                       .arg(static_cast<qlonglong>(whole_mm(size.width)))
                       .arg(static_cast<qlonglong>(whole_mm(size.height))));
  }
  revert_->setVisible(options_.applyButtons);
  apply_->setVisible(options_.applyButtons);
  revert_->setEnabled(edited());
  apply_->setEnabled(edited());
  apply_->setDefault(edited());
  apply_->setAutoDefault(false);

  const bool below = options_.applyButtons && !(options_.expandable && expanded_) && selected;
  // The inputs list is made again only when the monitor it lists changed, so an open menu
  // and the focus in it survive every other refresh.
  bool listInputs = below && selected->inputs.size() + selected->computers.size() >= 2;
  std::optional<DeskScreen> listed =
      listInputs ? std::optional<DeskScreen>(*selected) : std::nullopt;
  if (listed != listedInputs_ || (listInputs && !selectedInputs_)) {
    if (selectedInputs_) {
      selectedInputs_->hide();  // gone at once; deleted later, as a click on it may be running now
      selectedInputs_->deleteLater();
    }
    selectedInputs_ = listInputs ? new SelectedInputs(model_, *selected, inputs_) : nullptr;
    if (selectedInputs_) inputsLayout_->addWidget(selectedInputs_);
    listedInputs_ = listed;
  }
  inputs_->setVisible(listInputs);

  advancedToggle_->setVisible(below);
  {
    QSignalBlocker quiet(advancedToggle_);
    advancedToggle_->setChecked(model_.deskAdvanced());
  }
  advancedToggle_->setArrowType(model_.deskAdvanced() ? Qt::DownArrow : Qt::RightArrow);
  QWidget* holder = advancedBox_->parentWidget();
  holder->setVisible(below && model_.deskAdvanced());
  std::string identity;
  if (below) {
    identity = selected->key + "|" + selected->name + "|" +
               QString::number(selected->width_mm).toStdString() + "x" +
               QString::number(selected->height_mm).toStdString() + "|" +
               std::to_string(selected->rotation) + "|" + selected->size_source;
  }
  if (identity != advancedIdentity_ || (below && !advanced_)) {
    if (advanced_) {
      advanced_->hide();
      advanced_->deleteLater();
    }
    advanced_ = nullptr;
    advancedIdentity_ = identity;
    if (below) {
      advanced_ = new AdvancedScreen(model_, *selected, holder);
      advancedBox_->addWidget(advanced_);
    }
  }
}

}  // namespace veldrune::app
