#include "app/screens/screens_page.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <set>

#include "app/panes/shortcut_row.hpp"
#include "app/screens/desk_layout.hpp"
#include "app/screens/screens_editor.hpp"

namespace veldrune::app {

namespace {

QLabel* secondary(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setForegroundRole(QPalette::PlaceholderText);
  label->setWordWrap(true);
  return label;
}

// The rounded box of a section, in the window's own colours (a style sheet would stop the
// window's light and dark palettes from reaching the widgets inside).
class Card final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A shade off the window's colour, so that fields and boxes (drawn in the base colour)
    // stand out on it in both appearances.
    QColor window = palette().color(QPalette::Window);
    QColor text = palette().color(QPalette::WindowText);
    QColor fill = QColor::fromRgbF(window.redF() * 0.95f + text.redF() * 0.05f,
                                   window.greenF() * 0.95f + text.greenF() * 0.05f,
                                   window.blueF() * 0.95f + text.blueF() * 0.05f);
    QColor line = text;
    line.setAlphaF(0.12f);
    p.setPen(QPen(line, 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

// A section of the grouped form: an optional header, a rounded card, an optional footer.
struct Section {
  QWidget* box = nullptr;
  QWidget* header = nullptr;
  QVBoxLayout* card = nullptr;
  QLabel* footer = nullptr;
};

Section section(QWidget* parent, QVBoxLayout* page, const QString& title = {}) {
  Section s;
  s.box = new QWidget(parent);
  auto* column = new QVBoxLayout(s.box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  if (!title.isEmpty()) {
    auto* header = new QLabel(title, s.box);
    QFont bold = header->font();
    bold.setWeight(QFont::DemiBold);
    header->setFont(bold);
    header->setContentsMargins(10, 0, 0, 0);
    column->addWidget(header);
    s.header = header;
  }
  auto* card = new Card(s.box);
  s.card = new QVBoxLayout(card);
  s.card->setContentsMargins(12, 10, 12, 10);
  s.card->setSpacing(8);
  column->addWidget(card);
  s.footer = secondary("", s.box);
  s.footer->setContentsMargins(10, 0, 0, 0);
  s.footer->hide();
  column->addWidget(s.footer);
  page->addWidget(s.box);
  return s;
}

// A row of a label (one or two lines) and buttons at its end.
QHBoxLayout* button_row(QVBoxLayout* card, QLabel* text, QLabel* second = nullptr) {
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  text->setWordWrap(true);
  texts->addWidget(text);
  if (second) texts->addWidget(second);
  row->addLayout(texts, 1);
  card->addLayout(row);
  return row;
}

class ScreensPane final : public QWidget {
 public:
  ScreensPane(Model& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_);
    auto* inner = new QWidget(scroll_);
    page_ = new QVBoxLayout(inner);
    page_->setContentsMargins(20, 16, 20, 16);
    page_->setSpacing(18);
    scroll_->setWidget(inner);
    scroll_->viewport()->installEventFilter(this);

    // A computer asking to join.
    join_ = section(inner, page_);
    joinText_ = new QLabel(join_.box);
    joinSecond_ = secondary(
        "It says it shares your monitor. Add it if it's yours: it then shares your keyboard, "
        "mouse, clipboard and screens.",
        join_.box);
    QHBoxLayout* joinRow = button_row(join_.card, joinText_, joinSecond_);
    decline_ = new QPushButton("It isn't mine", join_.box);
    approve_ = new QPushButton("Add to my desk", join_.box);
    approve_->setDefault(true);
    joinRow->addWidget(decline_);
    joinRow->addWidget(approve_);
    connect(decline_, &QPushButton::clicked, this, [this] { model_.deskDecline(joinId_); });
    connect(approve_, &QPushButton::clicked, this, [this] { model_.deskApprove(joinId_); });

    // A layout offered by another computer.
    offer_ = section(inner, page_);
    offerText_ = new QLabel(offer_.box);
    QHBoxLayout* offerRow = button_row(offer_.card, offerText_);
    auto* declineOffer = new QPushButton("Decline", offer_.box);
    auto* accept = new QPushButton("Accept", offer_.box);
    offerRow->addWidget(declineOffer);
    offerRow->addWidget(accept);
    connect(declineOffer, &QPushButton::clicked, this, [this] { model_.declineLayout(); });
    connect(accept, &QPushButton::clicked, this, [this] { model_.acceptLayout(); });

    // Why the layout cannot work here.
    unavailable_ = section(inner, page_);
    unavailableText_ = new QLabel(unavailable_.box);
    button_row(unavailable_.card, unavailableText_);

    // The screens.
    screens_ = section(inner, page_);
    auto* header = new QWidget(screens_.box);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(10, 0, 0, 0);
    headerRow->addStretch(1);
    auto* clear = new QPushButton("Clear layout", header);
    clear->setFlat(true);
    headerRow->addWidget(clear);
    static_cast<QVBoxLayout*>(screens_.box->layout())->insertWidget(0, header);
    screens_.header = header;
    connect(clear, &QPushButton::clicked, this,
            [this] { ask_clear_layout(this, [this] { model_.clearLayout(); }); });
    editor_ = new ScreensEditor(model_,
                                {.interactive = true,
                                 .canvasHeight = 300,
                                 .applyButtons = true,
                                 .showHint = true,
                                 .expandable = true},
                                screens_.box);
    screens_.card->addWidget(editor_);
    noneFound_ = secondary("None found.", screens_.box);
    screens_.card->addWidget(noneFound_);
    connect(editor_, &ScreensEditor::expandedChanged, this, [this] { refresh(); });

    // A monitor group set by hand.
    group_ = section(inner, page_);
    groupText_ = new QLabel(group_.box);
    QHBoxLayout* groupRow = button_row(group_.card, groupText_);
    auto* again = new QPushButton("Work it out again", group_.box);
    groupRow->addWidget(again);
    connect(again, &QPushButton::clicked, this, [this] { model_.clearMonitorGroup(); });

    computers_ = section(inner, page_, "Computers");

    options_ = section(inner, page_, "Options");
    auto toggle = [this](const char* text, const char* key) {
      auto* box = new QCheckBox(text, options_.box);
      options_.card->addWidget(box);
      connect(box, &QCheckBox::clicked, this,
              [this, key](bool on) { model_.setLayoutOption(key, on); });
      return box;
    };
    noCross_ = toggle("Don't cross while a mouse button is held", "no_cross_while_button");
    corners_ = toggle("Don't cross near corners", "avoid_corners");
    auto shortcut = [this](const char* name, const char* key, bool removable) {
      auto* row = new ShortcutRow(
          name, {}, removable, /*singleKeys=*/true,
          [this, key](const QString& keys) { model_.setLayoutOption(key, keys.toStdString()); },
          options_.box);
      // Flush with the toggles above and below it, as the card's other controls are.
      QMargins margins = row->layout()->contentsMargins();
      row->layout()->setContentsMargins(0, margins.top(), 0, margins.bottom());
      options_.card->addWidget(row);
      return row;
    };
    keepLocal_ = shortcut("Keep the pointer on this computer", "keep_local_shortcut", false);
    findPointer_ = shortcut("Find the pointer", "find_pointer_shortcut", true);
    flash_ = toggle("Flash the screen the pointer crosses to", "flash_on_cross");
    page_->addStretch(1);

    connect(&model_, &Model::changed, this, [this](Model::Field field) {
      if (field == Model::Field::deskAdvanced || field == Model::Field::deskSelection) {
        show_advanced();
      }
      if (field == Model::Field::state || field == Model::Field::message ||
          field == Model::Field::layoutDraft) {
        refresh();
      }
    });
    refresh();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
      pageHeight_ = static_cast<QResizeEvent*>(event)->size().height();
      place_editor();
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  // An opened "Advanced" sheet is scrolled into view once it is laid out.
  void show_advanced() {
    if (!model_.deskAdvanced()) return;
    QPointer<QScrollArea> scroll(scroll_);
    QPointer<ScreensEditor> editor(editor_);
    QTimer::singleShot(0, this, [scroll, editor] {
      if (!scroll || !editor) return;
      if (QWidget* sheet = editor->advancedSheet(); sheet && sheet->isVisible()) {
        scroll->ensureWidgetVisible(sheet, 0, 16);
      }
    });
  }

  void place_editor() {
    double height = editor_->expanded() ? std::max(pageHeight_ - 150, 300.0)
                                        : std::max(pageHeight_ - 220, 300.0);
    editor_->setCanvasHeight(height);
  }

  void refresh() {
    const AgentState& state = model_.state();
    const ScreenLayout layout = state.screen_layout.value_or(ScreenLayout{});
    const Model::Positions positions = model_.deskPositions();
    const bool expanded = editor_->expanded();

    const auto& site = state.site;
    bool joining = !expanded && site && site->office && !site->pending.empty();
    join_.box->setVisible(joining);
    if (joining) {
      const auto& waiting = site->pending.front();
      joinId_ = waiting.node_id;
      bool locked = site->locked;
      joinText_->setText(QString::fromStdString(
          locked ? waiting.machine_name +
                       " is waiting to join your desk. Your administrator decides which "
                       "computers join a desk."
                 : "Add " + waiting.machine_name + " to your desk?"));
      joinSecond_->setVisible(!locked);
      decline_->setVisible(!locked);
      approve_->setVisible(!locked);
    }

    offer_.box->setVisible(!expanded && layout.offer.has_value());
    if (layout.offer) {
      std::string name =
          layout.offer->machine_name.empty() ? "Another computer" : layout.offer->machine_name;
      offerText_->setText(
          QString::fromStdString(name + " arranged its screens next to this Mac's."));
    }

    bool unavailable =
        state.screen_layout && !layout.available && !layout.unavailable_reason.empty();
    unavailable_.box->setVisible(unavailable);
    unavailableText_->setText("\u26a0 " + QString::fromStdString(layout.unavailable_reason));

    screens_.header->setVisible(!positions.empty());
    bool monitors = !layout.desk.screens.empty();
    editor_->setVisible(monitors);
    noneFound_->setVisible(!monitors);
    editor_->setArrangement(layout, positions);
    place_editor();
    std::string status;
    if (const auto& message = model_.message(Model::Message::layout)) {
      status = *message;
    } else {
      status = layout.last_event;
    }
    screens_.footer->setText(QString::fromStdString(status));
    screens_.footer->setVisible(!status.empty());

    group_.box->setVisible(!expanded && !state.monitor_group_override.empty());
    groupText_->setText(QString::fromStdString(
        "This Mac's monitor group was set by hand (" + state.monitor_group_override +
        "), so Veldrune doesn't work out which computers share this monitor."));

    std::vector<Attention> list = attention(layout);
    computers_.box->setVisible(!expanded && !list.empty());
    if (list != shownAttention_) {
      shownAttention_ = list;
      while (QLayoutItem* item = computers_.card->takeAt(0)) {
        if (QWidget* w = item->widget()) {
          w->hide();
          w->deleteLater();
        }
        delete item;
      }
      for (const Attention& a : list) {
        auto* row = new QWidget(computers_.box);
        row->setObjectName(QString::fromStdString(a.node_id));
        auto* lines = new QVBoxLayout(row);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        lines->addWidget(new QLabel(QString::fromStdString(a.name), row));
        lines->addWidget(secondary(QString::fromStdString(a.warning), row));
        row->setAccessibleName(QString::fromStdString(a.name + ", " + a.warning));
        computers_.card->addWidget(row);
      }
    }

    options_.box->setVisible(!expanded && !positions.empty());
    noCross_->setChecked(layout.options.no_cross_while_button);
    corners_->setChecked(layout.options.avoid_corners);
    flash_->setChecked(layout.options.flash_on_cross);
    keepLocal_->setCurrent(QString::fromStdString(layout.options.keep_local_shortcut));
    findPointer_->setCurrent(QString::fromStdString(layout.options.find_pointer_shortcut));
  }

  Model& model_;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* page_ = nullptr;
  double pageHeight_ = 0;
  Section join_, offer_, unavailable_, screens_, group_, computers_, options_;
  QLabel* joinText_ = nullptr;
  QLabel* joinSecond_ = nullptr;
  QPushButton* decline_ = nullptr;
  QPushButton* approve_ = nullptr;
  std::string joinId_;
  QLabel* offerText_ = nullptr;
  QLabel* unavailableText_ = nullptr;
  ScreensEditor* editor_ = nullptr;
  QLabel* noneFound_ = nullptr;
  QLabel* groupText_ = nullptr;
  std::vector<Attention> shownAttention_;
  QCheckBox* noCross_ = nullptr;
  QCheckBox* corners_ = nullptr;
  QCheckBox* flash_ = nullptr;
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
