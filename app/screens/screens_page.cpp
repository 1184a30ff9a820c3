#include "app/screens/screens_page.hpp"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <set>

#include "app/panes/engine_line.hpp"
#include "app/panes/form.hpp"
#include "app/panes/shortcut_row.hpp"
#include "app/panes/symbols.hpp"
#include "app/screens/desk_layout.hpp"
#include "app/screens/screens_editor.hpp"

namespace veldrune::app {

namespace {

// A section of one row, named for tests and assistive technologies.
FormRow* single_row(Form* page, FormSection*& section, const char* name,
                    const QString& header = {}) {
  section = page->add(new FormSection(header));
  section->setObjectName(name);
  return section->add(new FormRow());
}

class ScreensPane final : public Form {
 public:
  ScreensPane(Model& model, QWidget* parent) : Form(parent), model_(model) {
    viewport()->installEventFilter(this);

    // A computer asking to join.
    join_ = single_row(this, joinSection_, "joinSection");
    decline_ = join_->addButton(tr("It isn't mine"), [this] { model_.deskDecline(joinId_); });
    approve_ = join_->addButton(tr("Add to my desk"), [this] { model_.deskApprove(joinId_); });
    approve_->setDefault(true);

    // A layout offered by another computer.
    offer_ = single_row(this, offerSection_, "offerSection");
    offer_->addButton(tr("Decline"), [this] { model_.declineLayout(); });
    offer_->addButton(tr("Accept"), [this] { model_.acceptLayout(); });

    // Why the layout cannot work here.
    unavailable_ = single_row(this, unavailableSection_, "unavailableSection");

    // The screens.
    screens_ = add(new FormSection());
    screens_->setObjectName("screensSection");
    clear_ = new HeaderWithAction({}, tr("Clear layout"), false, [this] {
      ask_clear_layout(this, [this] { model_.clearLayout(); });
    });
    screens_->setHeaderWidget(clear_);
    editor_ = new ScreensEditor(model_, {.interactive = true,
                                         .canvasHeight = 300,
                                         .applyButtons = true,
                                         .showHint = true,
                                         .expandable = true});
    editor_->setContentsMargins(12, 8, 12, 8);
    screens_->add(editor_);
    noneFound_ = screens_->add(new FormRow());
    noneFound_->setLines({{tr("None found.")}});
    connect(editor_, &ScreensEditor::expandedChanged, this, [this] { refresh(); });

    // A monitor group set by hand.
    group_ = single_row(this, groupSection_, "groupSection");
    group_->addButton(tr("Work it out again"), [this] { model_.clearMonitorGroup(); });

    computers_ = add(new FormSection(tr("Computers")));
    computers_->setObjectName("computersSection");
    attention_.setLayout(computers_->rows());

    options_ = add(new FormSection(tr("Options")));
    options_->setObjectName("optionsSection");
    auto toggle = [this](const QString& text, const char* key) {
      auto* row = options_->add(new ToggleRow(text));
      connect(row->toggle(), &Switch::flipped, this,
              [this, key](bool on) { model_.setLayoutOption(key, on); });
      return row;
    };
    noCross_ = toggle(tr("Don't cross while a mouse button is held"), "no_cross_while_button");
    corners_ = toggle(tr("Don't cross near corners"), "avoid_corners");
    auto shortcut = [this](const QString& name, const char* key, bool removable) {
      return options_->add(new ShortcutRow(
          name, {}, removable, /*singleKeys=*/true,
          [this, key](const QString& keys) { model_.setLayoutOption(key, keys.toStdString()); }));
    };
    keepLocal_ = shortcut(tr("Keep the pointer on this computer"), "keep_local_shortcut", false);
    findPointer_ = shortcut(tr("Find the pointer"), "find_pointer_shortcut", true);
    flash_ = toggle(tr("Flash the screen the pointer crosses to"), "flash_on_cross");

    connect(&model_, &Model::changed, this, [this](Model::Field field) {
      switch (field) {
        case Model::Field::deskAdvanced:
        case Model::Field::deskSelection:
          return show_advanced();
        case Model::Field::message:
          // Only the status line says something new: menus and fields stay as they are.
          return refresh_status();
        case Model::Field::state:
        case Model::Field::layoutDraft:
          return refresh();
        default:
          return;
      }
    });
    refresh();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == viewport() && event->type() == QEvent::Resize) {
      pageHeight_ = static_cast<QResizeEvent*>(event)->size().height();
      place_editor();
    }
    return Form::eventFilter(watched, event);
  }

  // Return lets a waiting computer in, as the default button of a question would; not while
  // a text field has the key.
  void keyPressEvent(QKeyEvent* event) override {
    bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && event->modifiers() == Qt::NoModifier &&
        qobject_cast<QLineEdit*>(focusWidget()) == nullptr && approve_->isVisible() &&
        approve_->isEnabled()) {
      approve_->click();
      return event->accept();
    }
    Form::keyPressEvent(event);
  }

 private:
  // An opened "Advanced" sheet is scrolled into view once it is laid out.
  void show_advanced() {
    if (!model_.deskAdvanced()) return;
    QPointer<ScreensPane> self(this);
    QTimer::singleShot(0, this, [self] {
      if (!self) return;
      if (QWidget* sheet = self->editor_->advancedSheet(); sheet && sheet->isVisible()) {
        self->ensureWidgetVisible(sheet, 0, 16);
      }
    });
  }

  void place_editor() {
    double height = editor_->expanded() ? std::max(pageHeight_ - 150, 300.0)
                                        : std::max(pageHeight_ - 220, 300.0);
    editor_->setCanvasHeight(height);
  }

  void refresh_status() {
    const ScreenLayout& layout = shownLayout_;
    if (const auto& message = model_.message(Model::Message::layout)) {
      screens_->footer()->setStatus(*message);
    } else {
      screens_->footer()->setStatus(
          layout.last_event.empty() ? std::nullopt : std::optional<std::string>(layout.last_event));
    }
  }

  void refresh() {
    const AgentState& state = model_.state();
    const ScreenLayout layout = state.screen_layout.value_or(ScreenLayout{});
    const Model::Positions positions = model_.deskPositions();
    const bool expanded = editor_->expanded();
    shownLayout_ = layout;

    const auto& site = state.site;
    bool joining = !expanded && site && site->office && !site->pending.empty();
    set_shown(joinSection_, joining);
    if (joining) {
      const auto& waiting = site->pending.front();
      joinId_ = waiting.node_id;
      bool locked = site->locked;
      join_->setTitle(locked ? tr("%1 is waiting to join your desk. Your administrator decides "
                                  "which computers join a desk.")
                                   .arg(qt(waiting.machine_name))
                             : tr("Add %1 to your desk?").arg(qt(waiting.machine_name)));
      std::vector<FormRow::Line> lines;
      if (!locked) {
        lines.push_back(
            {tr("It says it shares your monitor. Add it if it's yours: it then shares "
                "your keyboard, mouse, clipboard and screens.")});
      }
      join_->setLines(lines);
      set_shown(decline_, !locked);
      set_shown(approve_, !locked);
    }

    set_shown(offerSection_, !expanded && layout.offer.has_value());
    if (layout.offer) {
      QString name = layout.offer->machine_name.empty() ? tr("Another computer")
                                                        : qt(layout.offer->machine_name);
      offer_->setTitle(tr("%1 arranged its screens next to this computer's.").arg(name));
    }

    bool unavailable =
        state.screen_layout && !layout.available && !layout.unavailable_reason.empty();
    set_shown(unavailableSection_, unavailable);
    if (unavailable) {
      unavailable_->setTitle(qt(layout.unavailable_reason));
      unavailable_->setIcon(symbol(Symbol::warning, 16, warning_color(palette())));
    }

    set_shown(clear_, !positions.empty());
    bool monitors = !layout.desk.screens.empty();
    set_shown(editor_, monitors);
    set_shown(noneFound_, !monitors);
    // The editor rebuilds what depends on the arrangement: only when that changed.
    if (!editorFed_ || layout != editorLayout_ || positions != editorPositions_) {
      editorFed_ = true;
      editorLayout_ = layout;
      editorPositions_ = positions;
      editor_->setArrangement(layout, positions);
    }
    place_editor();
    refresh_status();

    set_shown(groupSection_, !expanded && !state.monitor_group_override.empty());
    group_->setTitle(tr("This computer's monitor group was set by hand (%1), so Veldrune doesn't "
                        "work out which computers share this monitor.")
                         .arg(qt(state.monitor_group_override)));

    std::vector<Attention> list = attention(layout);
    set_shown(computers_, !expanded && !list.empty());
    std::vector<std::string> keys;
    for (const Attention& a : list) keys.push_back(node_key(a.node_id));
    std::vector<FormRow*> rows =
        attention_.sync(keys, 0, [](const std::string&) { return new FormRow(); });
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i]->setObjectName(qt(list[i].node_id));
      rows[i]->setTitle(qt(list[i].name));
      rows[i]->setLines({{qt(list[i].warning)}});
    }

    set_shown(options_, !expanded && !positions.empty());
    noCross_->toggle()->setOn(layout.options.no_cross_while_button);
    corners_->toggle()->setOn(layout.options.avoid_corners);
    flash_->toggle()->setOn(layout.options.flash_on_cross);
    keepLocal_->setCurrent(qt(layout.options.keep_local_shortcut));
    findPointer_->setCurrent(qt(layout.options.find_pointer_shortcut));
  }

  Model& model_;
  double pageHeight_ = 0;
  FormSection* joinSection_ = nullptr;
  FormRow* join_ = nullptr;
  QPushButton* decline_ = nullptr;
  QPushButton* approve_ = nullptr;
  std::string joinId_;
  FormSection* offerSection_ = nullptr;
  FormRow* offer_ = nullptr;
  FormSection* unavailableSection_ = nullptr;
  FormRow* unavailable_ = nullptr;
  FormSection* screens_ = nullptr;
  HeaderWithAction* clear_ = nullptr;
  ScreensEditor* editor_ = nullptr;
  FormRow* noneFound_ = nullptr;
  bool editorFed_ = false;
  ScreenLayout editorLayout_;
  Model::Positions editorPositions_;
  ScreenLayout shownLayout_;
  FormSection* groupSection_ = nullptr;
  FormRow* group_ = nullptr;
  FormSection* computers_ = nullptr;
  KeyedWidgets<FormRow> attention_;
  FormSection* options_ = nullptr;
  ToggleRow* noCross_ = nullptr;
  ToggleRow* corners_ = nullptr;
  ToggleRow* flash_ = nullptr;
  ShortcutRow* keepLocal_ = nullptr;
  ShortcutRow* findPointer_ = nullptr;
};

}  // namespace

std::vector<Attention> attention(const ScreenLayout& layout) {
  std::vector<Attention> out;
  std::set<std::string> listed;
  for (const DeskScreen& screen : layout.desk.screens) {
    for (const DeskScreen::Computer& c : screen.computers) {
      if (c.this_ || !listed.insert(node_key(c.node_id)).second) continue;
      if (!c.online) {
        out.push_back({c.node_id, c.machine_name, "Offline"});
      } else if (c.positioned) {
        if (!c.can_cross && !c.reason.empty()) out.push_back({c.node_id, c.machine_name, c.reason});
      } else {
        out.push_back({c.node_id, c.machine_name,
                       !c.reason.empty()
                           ? c.reason
                           : "On " + screen.title() +
                                 ", but can't take the pointer from an edge. Come back with the "
                                 "keep-local shortcut."});
      }
    }
  }
  for (const ScreenLayout::Computer& c : layout.computers) {
    if (!c.placed || c.this_ || c.online || !listed.insert(node_key(c.node_id)).second) continue;
    out.push_back({c.node_id, c.machine_name.empty() ? c.node_id : c.machine_name,
                   c.reason.empty() ? "Offline" : c.reason});
  }
  return out;
}

QWidget* make_screens_page(Model& model, QWidget* parent) { return new ScreensPane(model, parent); }

}  // namespace veldrune::app
