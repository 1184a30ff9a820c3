#include "app/panes/engine_line.hpp"

#include <QEvent>
#include <QTimer>

#include "app/panes/symbols.hpp"

namespace veldrune::app {

namespace {

constexpr const char* kOffline = "veldruneOffline";
constexpr const char* kSends = "veldruneSends";
constexpr const char* kGated = "veldruneGated";

bool offline(const QWidget* widget, const QWidget* root) {
  for (; widget != nullptr && widget != root; widget = widget->parentWidget()) {
    if (widget->property(kOffline).toBool()) return true;
  }
  return false;
}

bool sends(const QWidget* widget) {
  return qobject_cast<const FormRow*>(widget) != nullptr ||
         qobject_cast<const HeaderWithAction*>(widget) != nullptr ||
         widget->property(kSends).toBool();
}

}  // namespace

void works_offline(QWidget* widget) { widget->setProperty(kOffline, true); }

void sends_commands(QWidget* widget) { widget->setProperty(kSends, true); }

// --- EngineLine

EngineLine::EngineLine(Model& model, QWidget* parent)
    : FormSection({}, parent), model_(model), row_(add(new FormRow())) {
  setObjectName("engineLine");
  works_offline(this);
  row_->title()->setTextInteractionFlags(Qt::TextSelectableByMouse);
  start_ = row_->addButton(tr("Start"), [this] { model_.startEngine(); });
  start_->setAccessibleName(tr("Start the engine"));
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::engine) refresh();
  });
  refresh();
}

void EngineLine::changeEvent(QEvent* event) {
  FormSection::changeEvent(event);
  // The icon is drawn in colours of the palette, which the children get after this event.
  if (event->type() == QEvent::PaletteChange) {
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
  }
}

void EngineLine::refresh() {
  const std::optional<EngineNotice>& notice = model_.engineNotice();
  set_shown(this, notice.has_value());
  if (!notice) return;
  row_->setTitle(qt(notice->text));
  row_->setLines({{tr("Settings can't be changed until the engine runs.")}});
  row_->setIcon(symbol(Symbol::warning, 16, warning_color(palette())));
  set_shown(start_, notice->offer_start);
}

// --- EngineGate

EngineGate::EngineGate(Model& model, QWidget* root) : QObject(root), model_(model), root_(root) {
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::engine) return apply();
    // A pane may have made rows for what changed: they are held back too.
    if (!model_.engineAnswers()) apply_soon();
  });
  apply();
}

void EngineGate::apply_soon() {
  if (queued_) return;
  queued_ = true;
  QTimer::singleShot(0, this, [this] {
    queued_ = false;
    apply();
  });
}

void EngineGate::apply() {
  if (!root_) return;
  const bool answers = model_.engineAnswers();
  const QString reason = answers ? QString() : qt(model_.engineNotice()->text);
  for (QWidget* widget : root_->findChildren<QWidget*>()) {
    bool gated = widget->property(kGated).toBool();
    if (answers) {
      if (!gated) continue;
      widget->setProperty(kGated, false);
      widget->setEnabled(true);
      widget->setToolTip(widget->property("veldruneOwnTip").toString());
      continue;
    }
    // A control its owner disabled stays the owner's.
    if (gated || !sends(widget) || !widget->isEnabledTo(widget->parentWidget()) ||
        offline(widget, root_)) {
      if (gated && widget->toolTip() != reason) widget->setToolTip(reason);
      continue;
    }
    widget->setProperty(kGated, true);
    widget->setProperty("veldruneOwnTip", widget->toolTip());
    widget->setEnabled(false);
    widget->setToolTip(reason);
  }
}

}  // namespace veldrune::app
