#include "app/panes/session_notice.hpp"

#include <QEvent>

#include "app/panes/engine_line.hpp"
#include "app/panes/symbols.hpp"

namespace veldrune::app {

bool wayland_session() { return qgetenv("XDG_SESSION_TYPE").toLower() == "wayland"; }

SessionNotice::SessionNotice(QWidget* parent) : FormSection({}, parent), row_(add(new FormRow())) {
  setObjectName("sessionNotice");
  works_offline(this);
  row_->setTitle(tr(kTitle));
  row_->setLines({{tr(kText)}});
  row_->setIcon(symbol(Symbol::warning, 16, warning_color(palette())));
  set_shown(this, wayland_session());
}

void SessionNotice::changeEvent(QEvent* event) {
  FormSection::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    QMetaObject::invokeMethod(
        this, [this] { row_->setIcon(symbol(Symbol::warning, 16, warning_color(palette()))); },
        Qt::QueuedConnection);
  }
}

}  // namespace veldrune::app
