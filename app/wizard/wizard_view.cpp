#include "app/wizard/wizard_view.hpp"

#include <QAccessible>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "app/screens/screens_editor.hpp"
#include "app/shell/appearance.hpp"
#include "app/shell/artwork.hpp"
#include "app/wizard/wizard_symbols.hpp"
#include "app/wizard/wizard_window.hpp"

namespace veldrune::app {

namespace {

// Where the product for every system is downloaded.
constexpr const char* kDownloadAddress = "https://veldrune.halvek.com/download";
const QColor kGreen(0x34, 0xC7, 0x59);

QString q(const std::string& text) { return QString::fromStdString(text); }

QFont scaled(QFont font, qreal factor, QFont::Weight weight = QFont::Normal) {
  font.setPointSizeF(font.pointSizeF() * factor);
  font.setWeight(weight);
  return font;
}

// Text in the dimmed colour of the palette, following the palette when it changes.
QLabel* secondary(const QString& text, bool callout = false) {
  auto* label = new QLabel(text);
  label->setForegroundRole(QPalette::PlaceholderText);
  label->setWordWrap(true);
  if (callout) label->setFont(scaled(label->font(), 0.93));
  return label;
}

// Wrapping text that runs an action when clicked: the words of a check box.
class ClickLabel final : public QLabel {
 public:
  ClickLabel(const QString& text, std::function<void()> clicked)
      : QLabel(text), clicked_(std::move(clicked)) {
    setWordWrap(true);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
      clicked_();
    }
  }

 private:
  std::function<void()> clicked_;
};

// Text in the page's own colour that wraps where the page is narrow (large text).
QLabel* plain(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  return label;
}

QLabel* centred(QLabel* label) {
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}

// A row of a card: a horizontal line with a little air above and below.
QHBoxLayout* row_layout(QWidget* row) {
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 2, 0, 2);
  line->setSpacing(8);
  return line;
}

// Two or more choices side by side, one of them chosen.
// The colours are those of `palette_from`'s palette.
QWidget* segmented(QWidget* palette_from, const QString& name, const QStringList& labels,
                   int chosen, int width, const std::function<void(int)>& choose) {
  auto* box = new QWidget;
  box->setObjectName(name);
  box->setAccessibleName(name);
  box->setFixedWidth(width);
  auto* line = new QHBoxLayout(box);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  // The chosen segment is filled with the accent colour, as a segmented control shows it. The
  // colours are written out: the page is built again when the palette changes.
  const QPalette& colours = palette_from->palette();
  auto name_of = [&colours](QPalette::ColorRole role) { return colours.color(role).name(); };
  box->setStyleSheet(
      QString("QPushButton { padding: 3px 8px; border: 1px solid %1; background: %2; color: %3; }"
              "QPushButton:checked { background: %4; color: %5; border-color: %4; }"
              "QPushButton:focus { border: 1px solid %4; }"
              "QPushButton[edge=\"first\"] { border-top-left-radius: 5px; "
              "border-bottom-left-radius: 5px; }"
              "QPushButton[edge=\"last\"] { border-top-right-radius: 5px; "
              "border-bottom-right-radius: 5px; }")
          .arg(name_of(QPalette::Mid), name_of(QPalette::Button), name_of(QPalette::ButtonText),
               name_of(QPalette::Highlight), name_of(QPalette::HighlightedText)));
  auto* group = new QButtonGroup(box);
  for (int i = 0; i < labels.size(); ++i) {
    auto* button = new QPushButton(labels[i]);
    button->setObjectName(name + "-" + QString::number(i));
    if (i == 0) button->setProperty("edge", "first");
    if (i + 1 == labels.size()) button->setProperty("edge", "last");
    button->setCheckable(true);
    button->setChecked(i == chosen);
    button->setAutoDefault(false);
    group->addButton(button, i);
    line->addWidget(button, 1);
  }
  QObject::connect(group, &QButtonGroup::idClicked, box, [choose](int id) { choose(id); });
  return box;
}

// One of the wizard's line drawings, drawn when painted so that it takes the palette and the
// pixel density of the screen it is on.
class SymbolPicture final : public QWidget {
 public:
  SymbolPicture(std::string name, int size, int height, std::optional<QColor> colour = std::nullopt)
      : name_(std::move(name)), size_(size), colour_(colour) {
    setFixedSize(std::max(size, height), height);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QPixmap picture = wizard_symbol(name_, colour_.value_or(palette().color(QPalette::Highlight)),
                                    size_, devicePixelRatioF());
    p.drawPixmap((width() - size_) / 2, (height() - size_) / 2, picture);
  }

 private:
  std::string name_;
  int size_;
  std::optional<QColor> colour_;
};

// A thin line between rows, as faint as a card's outline in both appearances.
class Divider final : public QWidget {
 public:
  Divider() { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.15);
    p.fillRect(rect(), line);
  }
};

// Adds a widget centred in the page's column.
void add_centred(QVBoxLayout* column, QWidget* widget) {
  column->addWidget(widget, 0, Qt::AlignHCenter);
}

}  // namespace

// --- Card

class WizardCard::Box final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.1);
    p.setPen(QPen(line, 1));
    p.setBrush(palette().color(QPalette::Base));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

WizardCard::WizardCard(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  if (!title.isEmpty()) {
    auto* heading = new QLabel(title);
    heading->setFont(scaled(heading->font(), 1.0, QFont::Bold));
    column->addWidget(heading);
  }
  auto* box = new Box;
  content_ = new QVBoxLayout(box);
  content_->setContentsMargins(12, 12, 12, 12);
  content_->setSpacing(8);
  column->addWidget(box);
}

void WizardCard::addDivider() { content_->addWidget(new Divider); }

// --- Frame

WizardView::WizardView(Model& model, WizardWindow& owner) : model_(model), owner_(owner) {
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Window);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  scroll_ = new QScrollArea;
  scroll_->setObjectName("wizard-page");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The pages wrap their texts; only the embedded screens editor, whose controls keep their
  // width, can need the page to scroll sideways when the text is very large.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  root->addWidget(scroll_, 1);

  root->addWidget(new Divider);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(20, 14, 20, 14);
  bar->setSpacing(10);
  back_ = new QPushButton("Back");
  skip_ = new QPushButton("Skip");
  next_ = new QPushButton("Continue");
  for (QPushButton* button : {back_, skip_, next_}) {
    button->setMinimumHeight(30);
    button->setMinimumWidth(84);
  }
  back_->setAutoDefault(false);
  skip_->setAutoDefault(false);
  next_->setDefault(true);
  bar->addWidget(back_);
  bar->addStretch(1);
  bar->addWidget(skip_);
  bar->addWidget(next_);
  root->addLayout(bar);

  connect(back_, &QPushButton::clicked, this, [this] { owner_.back(); });
  connect(skip_, &QPushButton::clicked, this, [this] { owner_.skip(); });
  connect(next_, &QPushButton::clicked, this, [this] { owner_.next(); });
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::layoutDraft ||
        field == Model::Field::message) {
      stateChanged();
    }
  });
}

WizardView::Reading WizardView::reading() const {
  const AgentState& s = model_.state();
  Reading r;
  r.state.node_id = s.node_id;
  r.state.setup = s.setup;
  r.state.screen_layout = s.screen_layout;
  r.state.permissions = s.permissions;
  r.state.sound = s.sound;
  r.state.settings_policy = s.settings_policy;
  r.state.signin = s.signin;
  r.positions = model_.deskPositions();
  r.signinMessage = model_.message(Model::Message::signin);
  return r;
}

void WizardView::stateChanged() {
  if (built_ && reading() != *built_) rebuildInPlace();
}

void WizardView::rebuildInPlace() {
  // Keep the person's place: the control with the focus and how far the page is scrolled.
  QWidget* focus = focusWidget();
  QString focused = focus && scroll_->isAncestorOf(focus) ? focus->objectName() : QString();
  int scrolled = scroll_->verticalScrollBar()->value();
  rebuild();
  if (!focused.isEmpty()) {
    if (auto* again = scroll_->findChild<QWidget*>(focused)) again->setFocus();
  }
  scroll_->verticalScrollBar()->setValue(scrolled);
}

void WizardView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Pictures drawn in the accent colour are drawn again for the new palette.
  if (event->type() == QEvent::PaletteChange && built_ && !building_) rebuild();
}

void WizardView::rebuild() {
  building_ = true;
  const WizardModel& wizard = owner_.wizard();
  auto* content = new QWidget;
  content->setObjectName("wizard-page-content");
  auto* column = new QVBoxLayout(content);
  WizardStep step = wizard.step();
  // The embedded screens editor's controls need the width that wider margins would take.
  int side = step == WizardStep::screens ? 20 : 40;
  column->setContentsMargins(side, 36, side, 20);
  column->setSpacing(step == WizardStep::welcome || step == WizardStep::join ? 18
                     : step == WizardStep::screens                           ? 12
                                                                             : 14);
  built_ = reading();
  page(column);
  column->addStretch(1);
  scroll_->setWidget(content);  // the earlier page goes

  int n = static_cast<int>(wizard.steps.size());
  QString where = QString("Step %1 of %2").arg(std::min(wizard.index + 1, n)).arg(n);
  content->setAccessibleName(where);
  scroll_->setAccessibleName(where);
  next_->setAccessibleDescription(where);
  back_->setVisible(wizard.offersBack());
  skip_->setVisible(wizard.offersSkip());
  next_->setText(wizard.isLast() ? "Done" : "Continue");
  QAccessibleEvent announce(scroll_, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&announce);
  building_ = false;
}

// --- Building blocks

std::string WizardView::list(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string text = names.front();
  for (std::size_t i = 1; i < names.size(); ++i) {
    text += (i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return text;
}

QWidget* WizardView::heading(const QString& title, const QString& subtitle,
                             const std::optional<std::string>& symbol) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 6);
  column->setSpacing(8);
  if (!symbol) {
    auto* icon = new QLabel;
    icon->setPixmap(application_icon(72, box->devicePixelRatioF()));
    column->addWidget(icon, 0, Qt::AlignHCenter);
  } else if (!symbol->empty()) {
    auto* picture = new SymbolPicture(*symbol, 44, 52);
    picture->setObjectName("heading-symbol");
    column->addWidget(picture, 0, Qt::AlignHCenter);
  }
  auto* name = centred(new QLabel(title));
  name->setObjectName("heading-title");
  name->setWordWrap(true);
  name->setFont(scaled(name->font(), 1.6, QFont::DemiBold));
  column->addWidget(name);
  if (!subtitle.isEmpty()) {
    auto* line = centred(secondary(subtitle));
    line->setObjectName("heading-subtitle");
    column->addWidget(line);
  }
  box->setAccessibleName(title);
  return box;
}

// --- Pages

void WizardView::page(QVBoxLayout* column) {
  switch (owner_.wizard().step()) {
    case WizardStep::welcome:
      return welcome(column);
    case WizardStep::join:
      return join(column);
    case WizardStep::screens:
      return screens(column);
    case WizardStep::inputs:
      return inputs(column);
    case WizardStep::keyboard:
      return keyboard(column);
    case WizardStep::sound:
      return soundStep(column);
    case WizardStep::permissions:
      return permissions(column);
    case WizardStep::others:
      return others(column);
    case WizardStep::done:
      return done(column);
  }
}

void WizardView::welcome(QVBoxLayout* column) {
  column->addWidget(heading("Welcome to Veldrune",
                            "One keyboard and mouse for all your computers: move the pointer onto "
                            "the screen beside this one, or switch a shared monitor to another "
                            "computer.",
                            std::nullopt));
}

void WizardView::join(QVBoxLayout* column) {
  const std::optional<SetupState>& setup = model_.state().setup;
  std::vector<std::string> others = setup ? setup->others : std::vector<std::string>{};
  QString subtitle = others.empty() ? QString("Looking for Veldrune on this network\u2026")
                                    : "Found " + q(list(others)) + ".";
  column->addWidget(heading("Join your computers", subtitle, std::nullopt));
}

// --- Screens

QString WizardView::newScreensText(const Model& model, const std::vector<DeskScreen>& unplaced) {
  // A monitor is drawn dashed when its group already has a placed member: placing the groups
  // then gives it a position.
  const AgentState& state = model.state();
  Model::Positions positions = model.deskPositions();
  Model::Positions grouped =
      state.screen_layout ? with_group_places(*state.screen_layout, positions) : positions;
  bool dashed = std::all_of(unplaced.begin(), unplaced.end(),
                            [&](const DeskScreen& s) { return grouped.contains(s.key); });
  if (unplaced.size() == 1) {
    return dashed ? q(unplaced.front().title()) +
                        " is dashed: it sits as the desktop arranges it. Apply (or Continue) "
                        "adds it to the layout."
                  : "This screen isn't placed yet. Drag it to where it sits beside the others, "
                    "then Apply.";
  }
  return dashed ? "The dashed screens sit as the desktop arranges them. Apply (or Continue) adds "
                  "them to the layout."
                : "These screens aren't placed yet. Drag them to where they sit beside the "
                  "others, then Apply.";
}

void WizardView::screens(QVBoxLayout* column) {
  const AgentState& state = model_.state();
  std::vector<DeskScreen> mine = own_monitors(state);
  bool joining = owner_.wizard().stage == "join";
  if (joining) {
    column->addWidget(heading("Where is this computer?", {}, ""));
  } else {
    column->addWidget(
        heading(mine.size() == 1 ? "This computer's screen" : "This computer's screens",
                "Check what Veldrune found.", ""));
  }
  if (mine.empty()) {
    // The whole width, its text centred: a wrapping label centred by the layout is given
    // too little room and loses its words.
    QLabel* none = secondary("No screens found yet.");
    none->setObjectName("no-screens");
    none->setAlignment(Qt::AlignHCenter);
    column->addWidget(none);
  } else {
    auto* card = new WizardCard;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (i > 0) card->addDivider();
      card->content()->addWidget(screenRow(mine[i], joining));
    }
    column->addWidget(card);
  }
  if (!state.screen_layout || state.screen_layout->desk.screens.empty()) return;
  const std::vector<DeskScreen>& desk = state.screen_layout->desk.screens;
  std::vector<DeskScreen> unplaced;
  for (const DeskScreen& screen : mine) {
    if (!screen.placed) unplaced.push_back(screen);
  }
  auto* block = new QWidget;
  auto* blockColumn = new QVBoxLayout(block);
  blockColumn->setContentsMargins(0, 0, 0, 0);
  blockColumn->setSpacing(6);
  if (desk.size() > 1 && !unplaced.empty()) {
    QLabel* note = secondary(newScreensText(model_, unplaced), true);
    note->setObjectName("new-screens-note");
    blockColumn->addWidget(note);
  }
  if (!editor_) {
    editor_ = new ScreensEditor(
        model_,
        {.interactive = true, .canvasHeight = 170, .applyButtons = true, .showHint = false});
    editor_->setObjectName("screens-editor");
  }
  editor_->setArrangement(*state.screen_layout, model_.deskPositions());
  blockColumn->addWidget(editor_);  // taken out of the earlier page before that one goes
  column->addWidget(block);
}

QWidget* WizardView::screenRow(const DeskScreen& screen, bool joining) {
  const AgentState& state = model_.state();
  auto* row = new QWidget;
  row->setObjectName(q("screen-" + screen.key));
  auto* rowColumn = new QVBoxLayout(row);
  rowColumn->setContentsMargins(0, 2, 0, 2);
  rowColumn->setSpacing(8);

  auto* first = new QHBoxLayout;
  first->setSpacing(6);
  auto* name = new QLabel(q(screen.title()));
  name->setFont(scaled(name->font(), 1.0, QFont::Medium));
  first->addWidget(name, 0, Qt::AlignBaseline);
  if (std::string inches = screen.inches(); !inches.empty()) {
    QLabel* size = secondary(q(inches));
    size->setWordWrap(false);
    first->addWidget(size, 0, Qt::AlignBaseline);
  }
  first->addStretch(1);
  rowColumn->addLayout(first);

  std::vector<std::string> sentences;
  std::vector<std::string> others;
  for (const DeskScreen::Computer& computer : screen.computers) {
    if (!computer.this_) others.push_back(computer.machine_name);
  }
  if (!others.empty()) {
    sentences.push_back((joining ? "You're on this screen with " : "Shared with ") + list(others) +
                        ".");
  }
  if (!screen.inputs.empty()) {
    std::optional<DeskScreen::Input> mine = screen.input(state.node_id);
    if (mine && mine->occupied() && mine->how == "confirmed") {
      sentences.push_back("This computer is on " + mine->name + ".");
    } else if (mine && mine->occupied()) {
      sentences.push_back("This computer seems to be on " + mine->name +
                          ". Confirm it, or choose another.");
    } else {
      sentences.push_back(
          "Its input isn't known yet. Choose it below, or when Veldrune tries this computer's "
          "input, press Space on this computer.");
    }
  }
  if (!sentences.empty()) {
    std::string text = sentences.front();
    for (std::size_t i = 1; i < sentences.size(); ++i) text += " " + sentences[i];
    QLabel* explanation = secondary(q(text), true);
    explanation->setObjectName("screen-explanation");
    rowColumn->addWidget(explanation);
  }

  if (!screen.inputs.empty()) {
    auto* pickerLine = new QHBoxLayout;
    auto* label = new QLabel("Input");
    auto* picker = new QComboBox;
    picker->setObjectName(q("input-" + screen.key));
    picker->setAccessibleName("Input of " + q(screen.title()));
    picker->setMaximumWidth(240);
    label->setBuddy(picker);
    picker->addItem("Not sure", QVariant::fromValue<qlonglong>(0));
    picker->insertSeparator(1);
    for (const DeskScreen::Input& input : screen.inputs) {
      picker->addItem(q(input.name), QVariant::fromValue<qlonglong>(input.code));
    }
    int shown =
        picker->findData(QVariant::fromValue<qlonglong>(owner_.wizard().ownInputOf(screen.key)));
    picker->setCurrentIndex(shown < 0 ? 0 : shown);
    std::string key = screen.key;
    connect(picker, &QComboBox::activated, this, [this, picker, key](int index) {
      owner_.wizard().ownInput[key] = picker->itemData(index).toLongLong();
    });
    pickerLine->addWidget(label);
    pickerLine->addWidget(picker, 1);
    pickerLine->addStretch(0);
    auto* holder = new QWidget;
    holder->setLayout(pickerLine);
    pickerLine->setContentsMargins(0, 0, 0, 0);
    holder->setMaximumWidth(300);
    rowColumn->addWidget(holder);
  }
  return row;
}

// --- Inputs

void WizardView::inputs(QVBoxLayout* column) {
  column->addWidget(heading("Other computers on this screen",
                            "Is another computer connected to these inputs? Veldrune never "
                            "switches to an input with nothing on it.",
                            "rectangle.connected.to.line.below"));
  std::vector<DeskScreen> listed;
  for (const DeskScreen& screen : own_monitors(model_.state())) {
    if (!screen.inputs.empty()) listed.push_back(screen);
  }
  WizardModel& wizard = owner_.wizard();
  for (const DeskScreen& screen : listed) {
    auto* card = new WizardCard(listed.size() >= 2 ? q(screen.title()) : QString());
    card->setObjectName(q("inputs-" + screen.key));
    std::int64_t own = wizard.ownInputOf(screen.key);
    std::vector<DeskScreen::Input> rows;
    for (const DeskScreen::Input& input : screen.inputs) {
      if (input.code == own) continue;
      bool mine = input.occupied() && std::any_of(screen.computers.begin(), screen.computers.end(),
                                                  [&](const DeskScreen::Computer& c) {
                                                    return c.this_ &&
                                                           same_node_id(c.node_id, input.node_id);
                                                  });
      if (!mine) rows.push_back(input);
    }
    if (rows.empty()) card->content()->addWidget(secondary("No other inputs."));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const DeskScreen::Input& input = rows[i];
      if (i > 0) card->addDivider();
      auto* row = new QWidget;
      QHBoxLayout* line = row_layout(row);
      auto* name = new QLabel(q(input.name));
      name->setMinimumWidth(70);
      line->addWidget(name);
      if (input.occupied()) {
        auto* who = new QLabel(q(input.machine_name.empty() ? input.node_id : input.machine_name));
        line->addWidget(who);
        line->addStretch(1);
        line->addWidget(secondary(input.how == "confirmed" ? "Confirmed" : "Detected"));
      } else {
        line->addStretch(1);
        std::string key = screen.key;
        std::int64_t code = input.code;
        QWidget* choice = segmented(
            this, q("empty-" + key + "-" + std::to_string(code)), {"A computer", "Nothing"},
            wizard.emptyInputOf(key, input) ? 1 : 0, 200, [this, key, code](int chosen) {
              owner_.wizard().emptyInput[{key, code}] = chosen == 1;
            });
        choice->setAccessibleName("Is a computer on " + q(input.name) + "?");
        line->addWidget(choice);
      }
      card->content()->addWidget(row);
    }
    column->addWidget(card);
  }
}

// --- Keyboard, sound, permissions

void WizardView::keyboard(QVBoxLayout* column) {
  column->addWidget(heading("Keyboard and mouse",
                            "Is a keyboard here paired with several computers? For example a "
                            "Logitech Easy-Switch keyboard.",
                            "keyboard"));
  WizardModel& wizard = owner_.wizard();
  QWidget* choice = segmented(this, "multi-paired", {"No", "Yes"}, wizard.multiPaired ? 1 : 0, 180,
                              [this](int chosen) {
                                owner_.wizard().multiPaired = chosen == 1;
                                // The note under the choice comes and goes with it; the page is
                                // built again once the click is over.
                                QMetaObject::invokeMethod(
                                    this, [this] { rebuildInPlace(); }, Qt::QueuedConnection);
                              });
  choice->setAccessibleName("Paired with several computers");
  add_centred(column, choice);
  if (wizard.multiPaired) {
    QLabel* note = centred(secondary(
        "Keep it switched to this computer so Veldrune can share it with the others.", true));
    note->setObjectName("multi-paired-note");
    column->addWidget(note);
  }
}

void WizardView::soundStep(QVBoxLayout* column) {
  column->addWidget(heading("Sound",
                            "Choose which speakers play this computer's sound, and whether these "
                            "speakers play the other computers'.",
                            "speaker.wave.2"));
  SoundState sound = model_.state().sound.value_or(SoundState());
  WizardModel& wizard = owner_.wizard();
  auto* card = new WizardCard;
  if (model_.canSendSound()) {
    auto* line = new QHBoxLayout;
    QLabel* label = plain("Play this computer's sound on");
    auto* picker = new QComboBox;
    picker->setObjectName("speakers");
    label->setBuddy(picker);
    picker->addItem("Automatic", QString());
    bool listed = wizard.speakers.empty();
    for (const SoundState::Choice& choice : sound.choices) {
      picker->addItem(choice.this_ ? QString("This computer") : q(choice.machine_name),
                      q(choice.node_id));
      listed |= choice.node_id == wizard.speakers;
    }
    if (!listed) picker->addItem("A computer not on the network", q(wizard.speakers));
    int shown = picker->findData(q(wizard.speakers));
    picker->setCurrentIndex(shown < 0 ? 0 : shown);
    connect(picker, &QComboBox::activated, this, [this, picker](int index) {
      owner_.wizard().speakers = picker->itemData(index).toString().toStdString();
    });
    line->addWidget(label, 1);
    line->addWidget(picker);
    card->content()->addLayout(line);
  } else {
    card->content()->addWidget(
        secondary("Sending this computer's sound needs a sound server that can record it."));
  }
  card->addDivider();
  // A setting the machine policy locks is shown as it is, and cannot be changed here.
  bool locked = model_.isLocked("PlaySharedAudioHere");
  // The box's own text cannot wrap, so its words are a label beside it that a click also
  // reaches.
  const QString toggleText = "Play sound from the computer on screen";
  auto* toggle = new QCheckBox;
  toggle->setObjectName("play-shared");
  toggle->setAccessibleName(toggleText);
  toggle->setChecked(wizard.playShared);
  toggle->setEnabled(!locked);
  if (appearance_of(palette()) == Appearance::dark) {
    // The box would be drawn in the card's own colour; a lighter one lets it be seen.
    QColor box = palette().color(QPalette::Button).lighter(140);
    QPalette boxColours = palette();
    boxColours.setColor(QPalette::Base, box);
    boxColours.setColor(QPalette::Disabled, QPalette::Window, box.darker(130));
    toggle->setPalette(boxColours);
  }
  connect(toggle, &QCheckBox::toggled, this, [this](bool on) { owner_.wizard().playShared = on; });
  auto* toggleLine = new QHBoxLayout;
  toggleLine->setSpacing(6);
  toggleLine->addWidget(toggle, 0, Qt::AlignTop);
  auto* words = new ClickLabel(toggleText, [toggle] {
    if (toggle->isEnabled()) toggle->toggle();
  });
  words->setEnabled(!locked);
  toggleLine->addWidget(words, 1);
  card->content()->addLayout(toggleLine);
  if (locked) {
    QLabel* by = secondary(Model::byAdmin, true);
    by->setObjectName("play-shared-locked");
    card->content()->addWidget(by);
  }
  column->addWidget(card);
}

QWidget* WizardView::permissionRow(const QString& title, const QString& detail, bool granted) {
  auto* row = new QWidget;
  QHBoxLayout* line = row_layout(row);
  QColor color = granted ? kGreen : palette().color(QPalette::PlaceholderText);
  line->addWidget(
      new SymbolPicture(granted ? "checkmark.circle.fill" : "circle.dashed", 22, 22, color), 0,
      Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(plain(title));
  if (!detail.isEmpty()) texts->addWidget(secondary(detail, true));
  line->addLayout(texts, 1);
  if (granted) {
    line->addWidget(secondary("Allowed"), 0, Qt::AlignVCenter);
  } else {
    auto* check = new QPushButton("Check Again");
    check->setAutoDefault(false);
    check->setObjectName("check-" + title);
    // The engine looks at the display again and the page shows what it finds.
    connect(check, &QPushButton::clicked, this, [this] { model_.requestPermissions(); });
    line->addWidget(check, 0, Qt::AlignVCenter);
  }
  row->setAccessibleName(title + (granted ? ": allowed" : ": not allowed"));
  return row;
}

void WizardView::permissions(QVBoxLayout* column) {
  const AgentState& state = model_.state();
  const std::optional<AgentState::Permissions>& p = state.permissions;
  bool missing = (p && p->missing()) || (p && p->post_events == false) ||
                 (state.setup && !state.setup->permission_missing.empty());
  column->addWidget(heading("Allow keyboard and mouse",
                            "Veldrune uses this computer's keyboard and mouse through its X "
                            "display, with the XTest and XInput2 extensions.",
                            "hand.raised"));
  bool control = !p || (p->accessibility != false && p->post_events != false);
  bool watch = !p || p->input_monitoring != false;
  auto* card = new WizardCard;
  card->content()->addWidget(permissionRow("Control the keyboard and mouse",
                                           "An X11 session whose display has XTest.", control));
  card->addDivider();
  card->content()->addWidget(permissionRow(
      "See the keyboard and mouse", "The display's XInput2 extension, 2.2 or newer.", watch));
  column->addWidget(card);

  auto* status = new QWidget;
  status->setObjectName("permission-status");
  auto* line = new QHBoxLayout(status);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  if (missing) {
    QString why = state.setup && !state.setup->permission_missing.empty()
                      ? q(state.setup->permission_missing) + " "
                      : QString();
    QLabel* text = secondary(why +
                                 "Start Veldrune in an X11 session that offers both. This page "
                                 "updates by itself.",
                             true);
    line->addWidget(text, 1);
  } else {
    line->addWidget(new SymbolPicture("checkmark.circle.fill", 16, 16, kGreen));
    line->addWidget(secondary("Allowed.", true), 1);
  }
  column->addWidget(status);

  // Typing at the login window needs a helper the administrator installs.
  if (state.signin && state.signin->available) {
    auto* login = new WizardCard("Login window");
    auto* row = new QWidget;
    QHBoxLayout* rowLine = row_layout(row);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(plain("Type at the login window"));
    texts->addWidget(secondary(
        "The keyboard and mouse of another computer can sign in here. Turning it on installs a "
        "helper, which the system asks an administrator to approve.",
        true));
    rowLine->addLayout(texts, 1);
    if (state.signin->on) {
      rowLine->addWidget(secondary("On"), 0, Qt::AlignVCenter);
    } else {
      auto* on = new QPushButton("Turn On…");
      on->setObjectName("signin-on");
      on->setAutoDefault(false);
      connect(on, &QPushButton::clicked, this, [this] { model_.setSignInScreen(true); });
      rowLine->addWidget(on, 0, Qt::AlignVCenter);
    }
    login->content()->addWidget(row);
    if (const auto& message = model_.message(Model::Message::signin)) {
      login->content()->addWidget(secondary(q(*message), true));
    }
    column->addWidget(login);
  }
}

// --- Others and done

QWidget* WizardView::linkRow(const QString& title, const QString& address) {
  auto* row = new QWidget;
  QHBoxLayout* line = row_layout(row);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(plain(title));
  QLabel* where = secondary(address, true);
  where->setWordWrap(false);
  // A long address gives way rather than widen the page.
  where->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  where->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  texts->addWidget(where);
  line->addLayout(texts, 1);
  auto* copy = new QPushButton("Copy");
  auto* open = new QPushButton("Open");
  copy->setObjectName("copy-" + title);
  open->setObjectName("open-" + title);
  copy->setToolTip("Copy " + address);
  open->setToolTip("Open " + address + " in the browser");
  for (QPushButton* button : {copy, open}) {
    button->setAutoDefault(false);
    line->addWidget(button, 0, Qt::AlignVCenter);
  }
  connect(copy, &QPushButton::clicked, this,
          [this, address] { model_.hooks().set_clipboard_text(address.toStdString()); });
  connect(open, &QPushButton::clicked, this, [this, address] {
    QUrl url(address, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty()) model_.hooks().open_url(address.toStdString());
  });
  return row;
}

void WizardView::others(QVBoxLayout* column) {
  column->addWidget(
      heading("Add your other computers",
              "Install Veldrune on each of them. Veldrune finds them on this network.",
              "laptopcomputer.and.arrow.down"));
  const std::optional<SetupState>& setup = model_.state().setup;
  std::string install = setup ? setup->install_url : std::string();
  auto* card = new WizardCard;
  if (!install.empty()) {
    card->content()->addWidget(linkRow("From this network", q(install)));
    card->addDivider();
  }
  card->content()->addWidget(linkRow("Windows, Mac and Linux", kDownloadAddress));
  column->addWidget(card);
}

void WizardView::done(QVBoxLayout* column) {
  ScreenLayout layout = model_.state().screen_layout.value_or(ScreenLayout());
  Model::Positions positions = model_.deskPositions();
  bool positioned = !positions.empty();
  column->addWidget(heading("You're set up",
                            positioned ? "Try it: move the pointer off the edge of this screen "
                                         "toward the next one."
                                       : "Arrange your screens any time in Settings › Screens.",
                            "checkmark.circle"));
  if (layout.desk.screens.empty() || !positioned) return;
  auto* editor = new ScreensEditor(
      model_, {.interactive = false, .canvasHeight = 170, .applyButtons = true, .showHint = true});
  editor->setObjectName("screens-editor");
  editor->setArrangement(layout, positions);
  column->addWidget(editor);
}

}  // namespace veldrune::app
