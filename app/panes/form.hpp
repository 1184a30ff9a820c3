// The grouped form every settings pane is made of, and the small views the panes share.
//
// A pane is built once and then kept up to date in place: it listens to the model and sets
// texts, values and visibility on the widgets it already has, and it keeps rows of lists by
// their ids (KeyedWidgets), so focus, selection, typed text and scroll position survive the
// engine's state changing underneath.
#pragma once

#include <QAbstractButton>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/model.hpp"

namespace veldrune::app {

// A value a view shows and the way it asks for a change: the caller owns the value.
template <class T>
struct Binding {
  std::function<T()> get;
  std::function<void(T)> set;
};

QString qt(const std::string& text);

// Colours and fonts of the grouped style, from the widget's palette and font.
QColor secondary_color(const QPalette& palette);
QColor warning_color(const QPalette& palette);  // orange
QColor error_color(const QPalette& palette);    // red
QFont caption_font(QFont font);
QFont callout_font(QFont font);
QFont headline_font(QFont font);

enum class Tone { secondary, primary, warning, error, link };
// Colours the widget's text in the tone, from its parent's palette, now and whenever the
// palette changes (light and dark).
void set_tone(QWidget* widget, Tone tone);
QColor tone_color(const QPalette& palette, Tone tone);

// Sets a label's text only when it differs, so a selection in it survives a refresh.
void set_text(QLabel* label, const QString& text);
// Whether the widget shows once its window does (it is not hidden, nor any parent up to it).
bool shows(const QWidget* widget);
// Shows or hides a widget only when that changes.
void set_shown(QWidget* widget, bool shown);

// Draws a hairline between the shown child widgets of `holder`, as between a card's rows.
void paint_separators(QWidget* holder);

// An on/off switch. A click asks for the other value through `flipped` and leaves the switch
// as it is: the owner sets the value it then shows (at once for changes the model shows at
// once, else when the engine's next state says so).
class Switch final : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Switch(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // Sets the shown value without asking for anything.
  void setOn(bool on);
  bool isOn() const { return isChecked(); }

 signals:
  void flipped(bool wanted);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void nextCheckState() override;
};

// One line of text shortened in the middle when it does not fit; the whole text is its tooltip.
class ElidedLabel final : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
};

// The quiet right-aligned status line under a section; takes no space without a text.
class StatusFooter final : public QLabel {
  Q_OBJECT
 public:
  explicit StatusFooter(std::optional<QString> text = std::nullopt, QWidget* parent = nullptr);
  void setStatus(const std::optional<QString>& text);
  void setStatus(const std::optional<std::string>& text);
};

// A section header with a small button at its trailing end. A button locked by the
// administrator is disabled and says so in its tooltip.
class HeaderWithAction final : public QWidget {
  Q_OBJECT
 public:
  HeaderWithAction(const QString& title, const QString& action, bool disabled,
                   std::function<void()> run, QWidget* parent = nullptr);
  void setDisabledByAdmin(bool disabled);
  QPushButton* button() const { return button_; }
  QLabel* title() const { return title_; }

 private:
  QLabel* title_;
  QPushButton* button_;
};

// One row of a section: a title with smaller lines under it, and controls at its trailing
// end. Lines are kept in place and only changed texts are set, so selectable lines keep their
// selection.
class FormRow : public QWidget {
  Q_OBJECT
 public:
  using Tone = app::Tone;
  struct Line {
    QString text;
    Tone tone = Tone::secondary;
    bool selectable = false;
  };

  explicit FormRow(const QString& title = {}, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  // The lines under the title, in order; an empty list shows the title alone.
  void setLines(const std::vector<Line>& lines);
  // A small picture before the title (none with a null pixmap).
  void setIcon(const QPixmap& icon);
  QLabel* title() const { return title_; }
  QLabel* line(std::size_t index) const;
  std::size_t lineCount() const;
  // The column of the title and lines, for a line of another kind (put it after the title).
  QVBoxLayout* textColumn() const { return text_; }
  // Where the row's controls go, right-aligned.
  QHBoxLayout* trailing() const { return trailing_; }
  // Adds a button at the trailing end that calls `run`.
  QPushButton* addButton(const QString& text, std::function<void()> run);

 private:
  QLabel* icon_;
  QLabel* title_;
  QVBoxLayout* text_;
  std::vector<QLabel*> lines_;
  std::vector<Tone> tones_;
  QHBoxLayout* trailing_;
  void restyle();
  void name_for_assistance();
};

// A row with a switch at its trailing end; its lines are the title's second and third lines.
class ToggleRow : public FormRow {
  Q_OBJECT
 public:
  explicit ToggleRow(const QString& title, QWidget* parent = nullptr);
  Switch* toggle() const { return switch_; }

 private:
  Switch* switch_;
};

// A switch for a setting the machine policy may lock. It reads its value through the binding
// and whether it is locked from the model whenever the model changes; locked, it is disabled
// and says "Set by your administrator" under its title and detail.
class PolicyToggle final : public ToggleRow {
  Q_OBJECT
 public:
  PolicyToggle(Model& model, const QString& title, std::optional<QString> detail,
               std::string setting, Binding<bool> isOn, QWidget* parent = nullptr);
  const std::string& setting() const { return setting_; }
  void refresh();

 private:
  Model& model_;
  std::optional<QString> detail_;
  std::string setting_;
  Binding<bool> isOn_;
};

// A grouped section: a header, rows on a rounded card, and a status footer. The card hides
// while it holds no shown row, so a section can be a header and footer alone.
class FormSection : public QWidget {
  Q_OBJECT
 public:
  explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);
  void setHeader(const QString& header);
  // Puts a widget of the caller's in the header's place (a HeaderWithAction, a button).
  void setHeaderWidget(QWidget* header);
  QLabel* headerLabel() const { return header_; }
  // Appends a row to the card.
  template <class W>
  W* add(W* row) {
    rows_->addWidget(row);
    return row;
  }
  // The card's rows, for KeyedWidgets.
  QVBoxLayout* rows() const { return rows_; }
  StatusFooter* footer() const { return footer_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QVBoxLayout* outer_;
  QLabel* header_;
  QPointer<QWidget> headerWidget_;
  QFrame* card_;
  QVBoxLayout* rows_;
  StatusFooter* footer_;
  void update_card();
};

// The note that some settings come from the organisation, as a section of its own.
class ManagedNote final : public FormSection {
 public:
  explicit ManagedNote(QWidget* parent = nullptr);
};

// A full-width large button for sheets. A prominent one is the default button of its dialog
// (Return presses it while it is enabled). Its accessible name is `name` whatever its label.
class WideButton final : public QPushButton {
  Q_OBJECT
 public:
  WideButton(const QString& name, bool prominent, std::function<void()> action,
             QWidget* parent = nullptr);
  // A label of the caller's instead of the name as text.
  WideButton(const QString& name, bool prominent, std::function<void()> action, QWidget* label,
             QWidget* parent);
  QSize sizeHint() const override;
};

// A small indeterminate progress indicator.
class Spinner final : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {16, 16}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int step_ = 0;
  int timer_ = 0;
};

// A pane: a scrolling column of sections.
class Form : public QScrollArea {
  Q_OBJECT
 public:
  explicit Form(QWidget* parent = nullptr);
  // Appends a section (or any widget) to the column.
  template <class W>
  W* add(W* section) {
    column_->insertWidget(column_->count() - 1, section);
    return section;
  }
  // The column itself, for KeyedWidgets of whole sections.
  QVBoxLayout* column() const { return column_; }
  // Index in the column of a widget added before.
  int indexOf(QWidget* widget) const { return column_->indexOf(widget); }

 private:
  QVBoxLayout* column_;
};

// A destructive or confirming question: the title names the object, one button acts.
struct Confirmation {
  QString title;
  QString message;
  QString action;
  bool destructive = true;
};
// Asks the question in a dialog over `parent`; true when the person chose the action. Tests
// answer in place of the person with `set_confirmer`.
bool confirm(QWidget* parent, const Confirmation& question);
using Confirmer = std::function<bool(QWidget*, const Confirmation&)>;
void set_confirmer(Confirmer confirmer);

// Widgets kept by key inside one layout, from position `first` on: `sync` keeps the widget of
// every key seen before (updating it in place is the caller's), makes one for a new key, drops
// those whose key is gone and puts them in the order of the keys.
template <class W>
class KeyedWidgets {
 public:
  explicit KeyedWidgets(QBoxLayout* layout = nullptr) : layout_(layout) {}
  void setLayout(QBoxLayout* layout) { layout_ = layout; }

  // `first` is where the first widget goes in the layout; `make` makes a new one.
  std::vector<W*> sync(const std::vector<std::string>& keys, int first,
                       const std::function<W*(const std::string&)>& make) {
    std::map<std::string, QPointer<W>> kept;
    std::vector<W*> ordered;
    std::vector<W*> fresh;
    for (const std::string& key : keys) {
      if (kept.contains(key)) continue;  // a repeated key gets its widget once
      auto at = widgets_.find(key);
      W* widget = at != widgets_.end() && at->second ? at->second.data() : nullptr;
      if (widget == nullptr) {
        widget = make(key);
        // Asked now: putting it in the layout below may leave it marked hidden (a card
        // shown while it is reparented), which is no choice of its maker's.
        if (!(widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide))) {
          fresh.push_back(widget);
        }
      }
      kept[key] = widget;
      ordered.push_back(widget);
    }
    for (auto& [key, widget] : widgets_) {
      if (!kept.contains(key) && widget) drop(widget.data());
    }
    widgets_ = std::move(kept);
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      int want = first + static_cast<int>(i);
      if (layout_->indexOf(ordered[i]) != want) {
        layout_->removeWidget(ordered[i]);
        layout_->insertWidget(want, ordered[i]);
      }
    }
    // Shown now rather than when the layout gets round to it, unless made hidden on purpose.
    for (W* widget : fresh) widget->show();
    return ordered;
  }

  W* find(const std::string& key) const {
    auto at = widgets_.find(key);
    return at == widgets_.end() ? nullptr : at->second.data();
  }
  std::size_t size() const { return widgets_.size(); }

 private:
  void drop(QWidget* widget) {
    // Later, not now: the widget may be the one whose click led here.
    layout_->removeWidget(widget);
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
  }

  QBoxLayout* layout_;
  std::map<std::string, QPointer<W>> widgets_;
};

// Sections that come and go with a list: a header over the first one and a footer under the
// last, which stay while the pane shows them even with no section between.
class SectionGroup final : public QWidget {
  Q_OBJECT
 public:
  explicit SectionGroup(QWidget* parent = nullptr);
  void setHeader(const QString& header);
  void setHeaderWidget(QWidget* header);
  QLabel* headerLabel() const { return header_; }
  StatusFooter* footer() const { return footer_; }
  // One section per key, in order; `make` makes the section of a new key.
  std::vector<FormSection*> sync(const std::vector<std::string>& keys,
                                 const std::function<FormSection*(const std::string&)>& make);
  FormSection* find(const std::string& key) const { return sections_.find(key); }
  // The sections in the order shown.
  std::vector<FormSection*> sections() const;

 private:
  QVBoxLayout* outer_;
  QLabel* header_;
  QVBoxLayout* column_;
  KeyedWidgets<FormSection> sections_;
  StatusFooter* footer_;
};

}  // namespace veldrune::app
