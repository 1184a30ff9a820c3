#include "app/panes/form.hpp"

#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QTimerEvent>
#include <cmath>

#include "app/panes/symbols.hpp"
#include "app/shell/appearance.hpp"

namespace veldrune::app {

namespace {

constexpr int kCardRadius = 8;
constexpr int kRowMarginX = 12;
constexpr int kRowMarginY = 8;

// The column of a section or group, and its header: bold, set in a little.
void header_layout(QVBoxLayout* outer, QLabel* header) {
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(4);
  QFont font = header->font();
  font.setWeight(QFont::DemiBold);
  header->setFont(font);
  header->setContentsMargins(kRowMarginX / 2, 0, kRowMarginX / 2, 0);
}

bool dark(const QPalette& palette) { return appearance_of(palette) == Appearance::dark; }

QColor mix(const QColor& a, const QColor& b, qreal t) {
  return QColor::fromRgbF(a.redF() * (1 - t) + b.redF() * t, a.greenF() * (1 - t) + b.greenF() * t,
                          a.blueF() * (1 - t) + b.blueF() * t);
}

QColor card_color(const QPalette& palette) {
  return dark(palette) ? mix(palette.color(QPalette::Window), Qt::white, 0.06)
                       : palette.color(QPalette::Base);
}

QColor separator_color(const QPalette& palette) {
  return mix(card_color(palette), palette.color(QPalette::WindowText), 0.12);
}

// The rounded card that holds a section's rows, with a hairline between shown rows.
class FormCard final : public QFrame {
 public:
  explicit FormCard(QWidget* parent) : QFrame(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(separator_color(palette()), 0.5));
      p.setBrush(card_color(palette()));
      p.drawRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), kCardRadius,
                        kCardRadius);
    }
    paint_separators(this);
  }
};

}  // namespace

QString qt(const std::string& text) { return QString::fromStdString(text); }

void paint_separators(QWidget* holder) {
  QPainter p(holder);
  p.setPen(QPen(separator_color(holder->palette()), 1));
  const QWidget* previous = nullptr;
  for (QObject* child : holder->children()) {
    auto* row = qobject_cast<QWidget*>(child);
    if (row == nullptr || !shows(row)) continue;
    if (previous != nullptr) {
      int y = (previous->geometry().bottom() + row->geometry().top() + 1) / 2;
      p.drawLine(QPointF(kRowMarginX, y + 0.5), QPointF(holder->width() - kRowMarginX, y + 0.5));
    }
    previous = row;
  }
}

QColor secondary_color(const QPalette& palette) {
  QColor text = palette.color(QPalette::WindowText);
  return mix(palette.color(QPalette::Window), text, dark(palette) ? 0.62 : 0.58);
}

QColor warning_color(const QPalette& palette) { return house_color(palette, 0xC45500, 0xFF9F0A); }

QColor error_color(const QPalette& palette) { return house_color(palette, 0xD70015, 0xFF453A); }

QFont caption_font(QFont font) {
  font.setPointSizeF(font.pointSizeF() * 0.85);
  return font;
}

QFont callout_font(QFont font) {
  font.setPointSizeF(font.pointSizeF() * 0.92);
  return font;
}

QFont headline_font(QFont font) {
  font.setPointSizeF(font.pointSizeF() * 1.1);
  font.setWeight(QFont::DemiBold);
  return font;
}

void set_text(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

bool shows(const QWidget* widget) {
  const QWidget* parent = widget->parentWidget();
  return parent != nullptr ? widget->isVisibleTo(parent) : widget->isVisible();
}

void set_shown(QWidget* widget, bool shown) {
  if (shows(widget) != shown) widget->setVisible(shown);
}

QColor tone_color(const QPalette& base, Tone tone) {
  switch (tone) {
    case Tone::secondary:
      return secondary_color(base);
    case Tone::primary:
      return base.color(QPalette::WindowText);
    case Tone::warning:
      return warning_color(base);
    case Tone::error:
      return error_color(base);
    case Tone::link:
      return base.color(QPalette::Link);
  }
  return base.color(QPalette::WindowText);
}

namespace {

const char* kToneProperty = "veldruneTone";

void apply_tone(QWidget* widget) {
  auto tone = static_cast<Tone>(widget->property(kToneProperty).toInt());
  QPalette base = widget->parentWidget() ? widget->parentWidget()->palette() : widget->palette();
  QColor color = tone_color(base, tone);
  if (widget->palette().color(QPalette::WindowText) == color &&
      widget->palette().color(QPalette::Text) == color &&
      widget->palette().color(QPalette::ButtonText) == color) {
    return;
  }
  // The enabled groups only: a disabled widget keeps the palette's disabled text.
  QPalette palette = widget->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      palette.setColor(group, role, color);
    }
  }
  widget->setPalette(palette);
}

class ToneFollower final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
      apply_tone(static_cast<QWidget*>(watched));
    }
    return false;
  }
};

}  // namespace

void set_tone(QWidget* widget, Tone tone) {
  bool first = !widget->property(kToneProperty).isValid();
  widget->setProperty(kToneProperty, static_cast<int>(tone));
  if (first) {
    static ToneFollower* follower = new ToneFollower(qApp);
    widget->installEventFilter(follower);
  }
  apply_tone(widget);
}

// --- Switch

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const { return {38, 22}; }

void Switch::setOn(bool on) {
  if (isChecked() != on) setChecked(on);
}

void Switch::nextCheckState() { emit flipped(!isChecked()); }

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF track = QRectF(rect()).adjusted(2, 2, -2, -2);
  qreal radius = track.height() / 2;
  QColor on = palette().color(QPalette::Highlight);
  // From the enabled colours: the disabled text colour is too close to the card for a track.
  QColor off =
      mix(palette().color(QPalette::Active, QPalette::Window),
          palette().color(QPalette::Active, QPalette::WindowText), dark(palette()) ? 0.28 : 0.16);
  QColor fill = isChecked() ? on : off;
  // A locked switch that is off keeps its track; the dimmed knob says it is locked.
  if (!isEnabled() && isChecked()) fill.setAlphaF(0.45);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, radius, radius);
  qreal knob = track.height() - 4;
  qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  QColor knob_color(Qt::white);
  if (!isEnabled()) knob_color = mix(knob_color, palette().color(QPalette::Window), 0.3);
  p.setBrush(knob_color);
  p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
  p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    QColor ring = palette().color(QPalette::Highlight);
    ring.setAlphaF(0.6);
    p.setPen(QPen(ring, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius + 1, radius + 1);
  }
}

// --- ElidedLabel

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
  if (full_ == text) return;
  full_ = text;
  setToolTip(text);
  setAccessibleName(text);
  elide();
  updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const { return {40, QLabel::minimumSizeHint().height()}; }

QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  set_text(this, fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 40)));
}

// --- StatusFooter

StatusFooter::StatusFooter(std::optional<QString> text, QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setWordWrap(true);
  setFont(caption_font(font()));
  setContentsMargins(kRowMarginX, 2, kRowMarginX, 0);
  set_tone(this, Tone::secondary);
  setStatus(text);
}

void StatusFooter::setStatus(const std::optional<QString>& text) {
  if (text) set_text(this, *text);
  set_shown(this, text.has_value());
}

void StatusFooter::setStatus(const std::optional<std::string>& text) {
  setStatus(text ? std::optional<QString>(qt(*text)) : std::nullopt);
}

// --- HeaderWithAction

HeaderWithAction::HeaderWithAction(const QString& title, const QString& action, bool disabled,
                                   std::function<void()> run, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title, this)), button_(new QPushButton(action, this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  QFont bold = title_->font();
  bold.setWeight(QFont::DemiBold);
  title_->setFont(bold);
  row->addWidget(title_);
  row->addStretch(1);
  button_->setFont(caption_font(button_->font()));
  button_->setAutoDefault(false);
  row->addWidget(button_, 0, Qt::AlignVCenter);
  connect(button_, &QPushButton::clicked, this, [run = std::move(run)] { run(); });
  setDisabledByAdmin(disabled);
}

void HeaderWithAction::setDisabledByAdmin(bool disabled) {
  button_->setDisabled(disabled);
  button_->setToolTip(disabled ? tr(Model::byAdmin) : QString());
  // A disabled button shows no tooltip of its own; the row carries it too.
  setToolTip(button_->toolTip());
}

// --- FormRow

FormRow::FormRow(const QString& title, QWidget* parent)
    : QWidget(parent), icon_(new QLabel(this)), title_(new QLabel(title, this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kRowMarginX, kRowMarginY, kRowMarginX, kRowMarginY);
  row->setSpacing(8);
  icon_->hide();
  row->addWidget(icon_, 0, Qt::AlignTop);
  text_ = new QVBoxLayout();
  text_->setSpacing(1);
  title_->setWordWrap(true);
  title_->setTextFormat(Qt::PlainText);
  text_->addWidget(title_);
  row->addLayout(text_, 1);
  trailing_ = new QHBoxLayout();
  trailing_->setSpacing(6);
  row->addLayout(trailing_);
  set_shown(title_, !title.isEmpty());
}

void FormRow::setTitle(const QString& title) {
  set_text(title_, title);
  set_shown(title_, !title.isEmpty());
  name_for_assistance();
}

void FormRow::name_for_assistance() {
  // One element for assistive technologies, labelled with the row's visible texts.
  QStringList texts;
  if (!title_->text().isEmpty()) texts << title_->text();
  for (QLabel* line : lines_) {
    if (shows(line) && !line->text().isEmpty()) texts << line->text();
  }
  QString name = texts.join(", ");
  if (accessibleName() != name) setAccessibleName(name);
}

void FormRow::setLines(const std::vector<Line>& lines) {
  while (lines_.size() < lines.size()) {
    auto* label = new QLabel(this);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setFont(caption_font(font()));
    text_->addWidget(label);
    lines_.push_back(label);
    tones_.push_back(Tone::primary);
  }
  bool restyle_needed = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    QLabel* label = lines_[i];
    if (i >= lines.size()) {
      set_shown(label, false);
      continue;
    }
    set_text(label, lines[i].text);
    Qt::TextInteractionFlags flags = lines[i].selectable
                                         ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                         : Qt::NoTextInteraction;
    if (label->textInteractionFlags() != flags) label->setTextInteractionFlags(flags);
    if (tones_[i] != lines[i].tone) {
      tones_[i] = lines[i].tone;
      restyle_needed = true;
    }
    set_shown(label, true);
  }
  if (restyle_needed) restyle();
  name_for_assistance();
}

void FormRow::setIcon(const QPixmap& icon) {
  icon_->setPixmap(icon);
  set_shown(icon_, !icon.isNull());
}

QLabel* FormRow::line(std::size_t index) const {
  return index < lines_.size() && shows(lines_[index]) ? lines_[index] : nullptr;
}

std::size_t FormRow::lineCount() const {
  return static_cast<std::size_t>(
      std::count_if(lines_.begin(), lines_.end(), [](QLabel* l) { return shows(l); }));
}

QPushButton* FormRow::addButton(const QString& text, std::function<void()> run) {
  auto* button = new QPushButton(text, this);
  button->setAutoDefault(false);
  connect(button, &QPushButton::clicked, this, [run = std::move(run)] { run(); });
  trailing_->addWidget(button, 0, Qt::AlignVCenter);
  return button;
}

void FormRow::restyle() {
  for (std::size_t i = 0; i < lines_.size(); ++i) set_tone(lines_[i], tones_[i]);
}

// --- ToggleRow and PolicyToggle

ToggleRow::ToggleRow(const QString& title, QWidget* parent)
    : FormRow(title, parent), switch_(new Switch(this)) {
  trailing()->addWidget(switch_, 0, Qt::AlignVCenter);
  switch_->setAccessibleName(title);
}

PolicyToggle::PolicyToggle(Model& model, const QString& title, std::optional<QString> detail,
                           std::string setting, Binding<bool> isOn, QWidget* parent)
    : ToggleRow(title, parent),
      model_(model),
      detail_(std::move(detail)),
      setting_(std::move(setting)),
      isOn_(std::move(isOn)) {
  connect(toggle(), &Switch::flipped, this, [this](bool wanted) { isOn_.set(wanted); });
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::settings) refresh();
  });
  refresh();
}

void PolicyToggle::refresh() {
  bool locked = model_.isLocked(setting_);
  std::vector<Line> lines;
  if (detail_) lines.push_back({*detail_});
  if (locked) lines.push_back({tr(Model::byAdmin)});
  setLines(lines);
  toggle()->setOn(isOn_.get());
  toggle()->setEnabled(!locked);
  title()->setEnabled(!locked);
  toggle()->setToolTip(locked ? tr(Model::byAdmin) : QString());
}

// --- FormSection

FormSection::FormSection(const QString& header, QWidget* parent)
    : QWidget(parent),
      outer_(new QVBoxLayout(this)),
      header_(new QLabel(header, this)),
      card_(new FormCard(this)),
      rows_(new QVBoxLayout(card_)),
      footer_(new StatusFooter(std::nullopt, this)) {
  header_layout(outer_, header_);
  outer_->addWidget(header_);
  outer_->addWidget(card_);
  outer_->addWidget(footer_);
  rows_->setContentsMargins(0, 2, 0, 2);
  rows_->setSpacing(1);
  set_shown(header_, !header.isEmpty());
  card_->installEventFilter(this);
  card_->hide();
}

void FormSection::setHeader(const QString& header) {
  set_text(header_, header);
  set_shown(header_, !header.isEmpty() && headerWidget_.isNull());
}

void FormSection::setHeaderWidget(QWidget* header) {
  delete headerWidget_;
  headerWidget_ = header;
  header->setParent(this);
  header->setContentsMargins(kRowMarginX / 2, 0, kRowMarginX / 2, 0);
  outer_->insertWidget(0, header);
  header_->hide();
}

bool FormSection::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::ChildAdded:
      if (watched == card_) {
        auto* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType()) child->installEventFilter(this);
        update_card();
      }
      break;
    case QEvent::ChildRemoved:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
      update_card();
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void FormSection::update_card() {
  bool any = std::any_of(card_->children().begin(), card_->children().end(), [](QObject* child) {
    auto* row = qobject_cast<QWidget*>(child);
    return row != nullptr && shows(row);
  });
  set_shown(card_, any);
  card_->update();
}

// --- ManagedNote

ManagedNote::ManagedNote(QWidget* parent) : FormSection({}, parent) {
  auto* row = add(new FormRow(tr("Some settings are managed by your organization.")));
  row->setObjectName("managedNote");
  row->setIcon(symbol(Symbol::building, 18, secondary_color(palette())));
}

// --- WideButton

WideButton::WideButton(const QString& name, bool prominent, std::function<void()> action,
                       QWidget* parent)
    : QPushButton(name, parent) {
  setAccessibleName(name);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setDefault(prominent);
  setAutoDefault(false);
  connect(this, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
}

WideButton::WideButton(const QString& name, bool prominent, std::function<void()> action,
                       QWidget* label, QWidget* parent)
    : WideButton(name, prominent, std::move(action), parent) {
  setText({});
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 0, 8, 0);
  layout->addStretch(1);
  label->setParent(this);
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  layout->addWidget(label);
  layout->addStretch(1);
}

QSize WideButton::sizeHint() const {
  QSize size = QPushButton::sizeHint();
  if (layout() != nullptr) size = size.expandedTo(layout()->sizeHint());
  return {size.width(), std::max(size.height(), 32)};
}

// --- Spinner

Spinner::Spinner(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(tr("In progress"));
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPointF centre = QRectF(rect()).center();
  qreal outer = std::min(width(), height()) / 2.0 - 1;
  QColor color = palette().color(QPalette::WindowText);
  for (int i = 0; i < 8; ++i) {
    QColor spoke = color;
    spoke.setAlphaF(0.2 + 0.8 * ((i + step_) % 8) / 7.0);
    p.setPen(QPen(spoke, 1.8, Qt::SolidLine, Qt::RoundCap));
    qreal angle = i * M_PI / 4;
    QPointF direction(std::cos(angle), std::sin(angle));
    p.drawLine(centre + direction * outer * 0.45, centre + direction * outer);
  }
}

void Spinner::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_) return;
  step_ = (step_ + 1) % 8;
  update();
}

void Spinner::showEvent(QShowEvent*) {
  if (timer_ == 0) timer_ = startTimer(100);
}

void Spinner::hideEvent(QHideEvent*) {
  if (timer_ != 0) killTimer(timer_);
  timer_ = 0;
}

// --- Confirmations

namespace {

Confirmer& confirmer() {
  static Confirmer installed;
  return installed;
}

}  // namespace

void set_confirmer(Confirmer confirmer_) { confirmer() = std::move(confirmer_); }

bool confirm(QWidget* parent, const Confirmation& question) {
  if (confirmer()) return confirmer()(parent, question);
  QMessageBox box(parent);
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(question.title);
  box.setText(question.title);
  box.setInformativeText(question.message);
  QPushButton* act =
      box.addButton(question.action,
                    question.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton(QMessageBox::Cancel);
  box.setDefaultButton(question.destructive ? cancel : act);
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == act;
}

// --- SectionGroup

SectionGroup::SectionGroup(QWidget* parent)
    : QWidget(parent), outer_(new QVBoxLayout(this)), header_(new QLabel(this)) {
  header_layout(outer_, header_);
  header_->hide();
  outer_->addWidget(header_);
  column_ = new QVBoxLayout();
  column_->setSpacing(18);
  outer_->addLayout(column_);
  footer_ = new StatusFooter(std::nullopt, this);
  outer_->addWidget(footer_);
  sections_.setLayout(column_);
}

void SectionGroup::setHeader(const QString& header) {
  set_text(header_, header);
  set_shown(header_, !header.isEmpty());
}

void SectionGroup::setHeaderWidget(QWidget* header) {
  header->setParent(this);
  header->setContentsMargins(kRowMarginX / 2, 0, kRowMarginX / 2, 0);
  outer_->insertWidget(0, header);
  header_->hide();
}

std::vector<FormSection*> SectionGroup::sync(
    const std::vector<std::string>& keys,
    const std::function<FormSection*(const std::string&)>& make) {
  return sections_.sync(keys, 0, make);
}

std::vector<FormSection*> SectionGroup::sections() const {
  std::vector<FormSection*> out;
  for (int i = 0; i < column_->count(); ++i) {
    if (auto* section = qobject_cast<FormSection*>(column_->itemAt(i)->widget())) {
      out.push_back(section);
    }
  }
  return out;
}

// --- Form

Form::Form(QWidget* parent) : QScrollArea(parent) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(this);
  content->setObjectName("formContent");
  column_ = new QVBoxLayout(content);
  column_->setContentsMargins(20, 12, 20, 20);
  column_->setSpacing(18);
  column_->addStretch(1);
  setWidget(content);
  viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
}

}  // namespace veldrune::app
