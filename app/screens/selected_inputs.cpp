#include "app/screens/selected_inputs.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/screens/screen_tile.hpp"

namespace veldrune::app {

namespace {

class WarningMark final : public QWidget {
 public:
  WarningMark(bool dim, const QString& text, QWidget* parent) : QWidget(parent), dim_(dim) {
    setFixedSize(14, 14);
    setToolTip(text);
    setAccessibleName(text);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint_warning(p, QRectF(rect()).adjusted(1, 1, -1, -1), dim_, palette());
  }

 private:
  bool dim_;
};

}  // namespace

SelectedInputs::SelectedInputs(Model& model, const DeskScreen& screen, QWidget* parent)
    : QWidget(parent) {
  QFont font = this->font();
  font.setPixelSize(12);
  setFont(font);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  bool first = true;
  const bool canSwitch = ScreenTile::canSwitch(screen);
  for (const TileRow& row : ScreenTile::rows(screen)) {
    if (!first) {
      auto* line = new QFrame(this);
      line->setFrameShape(QFrame::HLine);
      line->setFrameShadow(QFrame::Plain);
      line->setForegroundRole(QPalette::Mid);
      column->addWidget(line);
    }
    first = false;
    auto* holder = new QWidget(this);
    holder->setObjectName(QString::fromStdString(row.id));
    holder->setAccessibleName(QString::fromStdString(row_label(row)));
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(0, 5, 0, 5);
    line->setSpacing(8);
    if (!row.label.empty()) {
      auto* label = new QLabel(QString::fromStdString(row.label), holder);
      label->setForegroundRole(QPalette::PlaceholderText);
      label->setMinimumWidth(56);
      line->addWidget(label);
    }
    auto* text = new QLabel(QString::fromStdString(row.text), holder);
    QFont weight = text->font();
    weight.setWeight(row.showing ? QFont::DemiBold : QFont::Normal);
    text->setFont(weight);
    if (row.dim) text->setForegroundRole(QPalette::PlaceholderText);
    line->addWidget(text);
    if (!row.warning.empty()) {
      line->addWidget(new WarningMark(row.dim, QString::fromStdString(row.warning), holder));
    }
    line->addStretch(1);
    line->addSpacing(8);
    if (row.showing) {
      auto* on = new QLabel("On screen", holder);
      on->setForegroundRole(QPalette::PlaceholderText);
      line->addWidget(on);
    } else if (canSwitch && !row.node.empty()) {
      auto* button = new QPushButton("Switch", holder);
      connect(button, &QPushButton::clicked, this,
              [&model, node = row.node, name = row.machine] { model.switchTo(node, name); });
      line->addWidget(button);
    }
    auto* more = new QToolButton(holder);
    more->setText("\u22ef");
    more->setToolTip("More");
    more->setAccessibleName("More");
    more->setAutoRaise(true);
    more->setPopupMode(QToolButton::InstantPopup);
    more->setStyleSheet("QToolButton::menu-indicator { image: none; }");
    auto* menu = new QMenu(more);
    fill_menu(menu, ScreenTile::menu(row, screen, model));
    more->setMenu(menu);
    more->setEnabled(!menu->isEmpty());
    line->addWidget(more);
    column->addWidget(holder);
  }
}

}  // namespace veldrune::app
