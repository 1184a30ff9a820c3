#include "app/screens/advanced_screen.hpp"

#include <QComboBox>
#include <QDoubleValidator>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/screens/desk_layout.hpp"
#include "app/screens/screen_tile.hpp"

namespace veldrune::app {

namespace {

std::string trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string loaded_name(const DeskScreen& screen) {
  return screen.name == screen.detected_name ? std::string() : screen.name;
}

QLocale plain_locale() {
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator);
  return locale;
}

QLabel* secondary(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

}  // namespace

ScreenFields ScreenFields::load(const DeskScreen& screen) {
  ScreenFields f;
  f.name = loaded_name(screen);
  f.width = whole_mm(screen.width_mm);
  f.height = whole_mm(screen.height_mm);
  f.rotation = screen.rotation;
  f.updateDiagonal();
  return f;
}

double ScreenFields::diagonalOf(std::int64_t width, std::int64_t height) {
  double w = static_cast<double>(width);
  double h = static_cast<double>(height);
  return std::round(std::sqrt(w * w + h * h) / 25.4 * 10) / 10;
}

std::string ScreenFields::setDiagonal(double inches) {
  if (!(inches > 0) || width <= 0 || height <= 0) return "";
  double w = static_cast<double>(width);
  double h = static_cast<double>(height);
  double factor = 25.4 * inches / std::sqrt(w * w + h * h);
  double nw = std::round(w * factor);
  double nh = std::round(h * factor);
  if (!std::isfinite(nw) || !std::isfinite(nh) || nw < kLeastMm || nh < kLeastMm || nw > kMostMm ||
      nh > kMostMm) {
    return kSizeRange;
  }
  width = static_cast<std::int64_t>(nw);
  height = static_cast<std::int64_t>(nh);
  diagonal = inches;
  return "";
}

bool ScreenFields::nameChanged(const DeskScreen& screen) const {
  return trimmed(name) != loaded_name(screen);
}

bool ScreenFields::sizeChanged(const DeskScreen& screen) const {
  return width != whole_mm(screen.width_mm) || height != whole_mm(screen.height_mm);
}

bool ScreenFields::canSave(const DeskScreen& screen) const {
  return nameChanged(screen) || sizeChanged(screen) ||
         (!screen.rotation_known && rotation != screen.rotation);
}

bool ScreenFields::canReset(const DeskScreen& screen) {
  return screen.size_source == "set" || screen.name != screen.detected_name || screen.rotation != 0;
}

Json ScreenFields::saveFields(const DeskScreen& screen) const {
  Json fields = {{"key", screen.key}};
  if (nameChanged(screen)) fields["name"] = trimmed(name);
  if (sizeChanged(screen)) {
    fields["width_mm"] = width;
    fields["height_mm"] = height;
  }
  if (!screen.rotation_known && rotation != screen.rotation) fields["rotation"] = rotation;
  return fields;
}

AdvancedScreen::AdvancedScreen(Model& model, const DeskScreen& screen, QWidget* parent)
    : QWidget(parent), model_(model), screen_(screen), fields_(ScreenFields::load(screen)) {
  QFont font = this->font();
  font.setPixelSize(12);
  setFont(font);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  int row = 0;
  auto label = [&](const char* text) {
    QLabel* l = secondary(text, this);
    grid->addWidget(l, row, 0, Qt::AlignRight | Qt::AlignVCenter);
  };

  label("Name");
  name_ = new QLineEdit(QString::fromStdString(fields_.name), this);
  name_->setAccessibleName("Name");
  name_->setPlaceholderText(
      QString::fromStdString(screen.detected_name.empty() ? "Name" : screen.detected_name));
  name_->setFixedWidth(220);
  grid->addWidget(name_, row++, 1, Qt::AlignLeft);

  label("Size");
  auto* sizeRow = new QHBoxLayout();
  sizeRow->setSpacing(4);
  auto number = [this](const char* title) {
    auto* field = new QLineEdit(this);
    field->setAccessibleName(title);
    field->setFixedWidth(52);
    field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    field->setValidator(new QIntValidator(0, 1000000, field));
    return field;
  };
  width_ = number("Width");
  height_ = number("Height");
  diagonal_ = new QLineEdit(this);
  diagonal_->setAccessibleName("Diagonal");
  diagonal_->setFixedWidth(48);
  diagonal_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  sizeRow->addWidget(width_);
  sizeRow->addWidget(secondary("\u00d7", this));
  sizeRow->addWidget(height_);
  sizeRow->addWidget(secondary("mm", this));
  sizeRow->addSpacing(4);
  sizeRow->addWidget(secondary("or", this));
  sizeRow->addSpacing(4);
  sizeRow->addWidget(diagonal_);
  sizeRow->addWidget(secondary("inches", this));
  sizeRow->addStretch(1);
  grid->addLayout(sizeRow, row++, 1);

  auto* notes = new QVBoxLayout();
  notes->setSpacing(4);
  const char* source = screen.size_source == "set" ? "Set by you"
                       : screen.size_source == "estimated"
                           ? "Estimated \u2014 the monitor doesn't report its size"
                           : "From the monitor";
  notes->addWidget(secondary(source, this));
  if (screen.size_doubtful) {
    auto* doubt = new QHBoxLayout();
    doubt->setSpacing(4);
    auto* mark = new QLabel("\u26a0", this);
    mark->setStyleSheet("color: rgb(255, 149, 0);");
    auto* text =
        new QLabel("The monitor reports a size that doesn't match its shape. Check it.", this);
    text->setWordWrap(true);
    doubt->addWidget(mark, 0, Qt::AlignTop);
    doubt->addWidget(text, 1);
    notes->addLayout(doubt);
  }
  if (screen.detected_width_mm > 0 && screen.detected_height_mm > 0) {
    notes->addWidget(
        secondary(QString("Detected: %1 \u00d7 %2 mm")
                      .arg(static_cast<qlonglong>(std::trunc(screen.detected_width_mm)))
                      .arg(static_cast<qlonglong>(std::trunc(screen.detected_height_mm))),
                  this));
  }
  refusal_ = new QLabel(this);
  refusal_->setStyleSheet("color: rgb(255, 149, 0);");
  refusal_->hide();
  notes->addWidget(refusal_);
  grid->addLayout(notes, row++, 1);

  if (!screen.rotation_known) {
    label("Rotation");
    rotation_ = new QComboBox(this);
    rotation_->setAccessibleName("Rotation");
    for (auto [text, degrees] :
         {std::pair{"Standard", 0}, {"90\u00b0", 90}, {"180\u00b0", 180}, {"270\u00b0", 270}}) {
      rotation_->addItem(text, degrees);
    }
    rotation_->setCurrentIndex(std::max(0, rotation_->findData(int(fields_.rotation))));
    connect(rotation_, &QComboBox::currentIndexChanged, this, [this] {
      fields_.rotation = rotation_->currentData().toInt();
      show_fields();
    });
    grid->addWidget(rotation_, row++, 1, Qt::AlignLeft);
  }

  auto* buttons = new QHBoxLayout();
  reset_ = new QPushButton("Reset", this);
  reset_->setToolTip("Back to the detected name and size");
  save_ = new QPushButton("Save", this);
  buttons->addWidget(reset_);
  buttons->addWidget(save_);
  buttons->addStretch(1);
  grid->addLayout(buttons, row++, 1);
  grid->setColumnStretch(1, 1);

  connect(reset_, &QPushButton::clicked, this, [this] {
    model_.setScreen({{"key", screen_.key}, {"reset", true}});
  });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
  // Return in a field saves, as the sheet's default action (the diagonal is taken first).
  for (QLineEdit* field : {name_, width_, height_, diagonal_}) {
    connect(field, &QLineEdit::returnPressed, this, [this] {
      take_diagonal();
      if (save_->isEnabled()) save();
    });
  }
  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    fields_.name = text.toStdString();
    show_fields();
  });
  auto whole = [this](QLineEdit* field, std::int64_t& into) {
    connect(field, &QLineEdit::textEdited, this, [this, field, &into] {
      bool ok = false;
      qlonglong value = plain_locale().toLongLong(field->text(), &ok);
      if (!ok) return;
      into = value;
      fields_.updateDiagonal();
      refusal_->hide();
      show_fields();
    });
  };
  whole(width_, fields_.width);
  whole(height_, fields_.height);
  connect(diagonal_, &QLineEdit::editingFinished, this, [this] { take_diagonal(); });
  show_fields();
}

void AdvancedScreen::take_diagonal() {
  if (diagonal_->text() == shownDiagonal_) return;  // taken already, or never changed
  bool ok = false;
  double inches = plain_locale().toDouble(diagonal_->text(), &ok);
  std::string refused = ok ? fields_.setDiagonal(inches) : std::string();
  refusal_->setText(QString::fromStdString(refused));
  refusal_->setVisible(!refused.empty());
  shownDiagonal_.clear();
  show_fields();
}

void AdvancedScreen::show_fields() {
  QLocale locale = plain_locale();
  auto put = [](QLineEdit* field, const QString& text) {
    if (!field->hasFocus() && field->text() != text) field->setText(text);
  };
  put(width_, locale.toString(static_cast<qlonglong>(fields_.width)));
  put(height_, locale.toString(static_cast<qlonglong>(fields_.height)));
  double tenths = std::round(fields_.diagonal * 10);
  bool whole = std::fmod(tenths, 10) == 0;
  QString diagonal = locale.toString(fields_.diagonal, 'f', whole ? 0 : 1);
  diagonal_->setText(diagonal);
  shownDiagonal_ = diagonal;
  save_->setEnabled(fields_.canSave(screen_));
  reset_->setEnabled(ScreenFields::canReset(screen_));
}

void AdvancedScreen::save() { model_.setScreen(fields_.saveFields(screen_)); }

}  // namespace veldrune::app
