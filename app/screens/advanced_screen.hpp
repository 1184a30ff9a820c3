// Corrections to what the engine knows about one monitor: its name, its size (width and height,
// or a diagonal that keeps the proportions), and its rotation when the engine cannot tell.
// Save sends only what changed; Reset goes back to what the monitor reports.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

#include "app/model/model.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace veldrune::app {

// The values the sheet edits, and the rules between them.
struct ScreenFields {
  std::string name;  // empty stands for the detected name
  std::int64_t width = 0;
  std::int64_t height = 0;
  double diagonal = 0;  // inches, one decimal
  std::int64_t rotation = 0;

  static constexpr std::int64_t kLeastMm = 20;
  static constexpr std::int64_t kMostMm = 5000;
  static constexpr const char* kSizeRange = "A screen's size is between 20 and 5000 mm.";

  static ScreenFields load(const DeskScreen& screen);
  // The diagonal of a size, in inches to one decimal, halves away from zero.
  static double diagonalOf(std::int64_t width, std::int64_t height);
  void updateDiagonal() { diagonal = diagonalOf(width, height); }
  // A typed diagonal scales the size, keeping its shape. Nothing changes without a shape or
  // for a diagonal of 0 or less; a size outside what a monitor can be is refused with the
  // returned message (so a huge diagonal cannot overflow the whole millimetres).
  std::string setDiagonal(double inches);

  bool nameChanged(const DeskScreen& screen) const;
  bool sizeChanged(const DeskScreen& screen) const;
  bool canSave(const DeskScreen& screen) const;
  static bool canReset(const DeskScreen& screen);
  // The fields of `screen_set`: the key and what changed.
  Json saveFields(const DeskScreen& screen) const;
};

class AdvancedScreen final : public QWidget {
  Q_OBJECT
 public:
  AdvancedScreen(Model& model, const DeskScreen& screen, QWidget* parent = nullptr);

  const ScreenFields& fields() const { return fields_; }
  void save();

 private:
  void show_fields();
  // Takes a typed diagonal once, when it differs from the one shown.
  void take_diagonal();

  Model& model_;
  DeskScreen screen_;
  ScreenFields fields_;
  QLineEdit* name_ = nullptr;
  QLineEdit* width_ = nullptr;
  QLineEdit* height_ = nullptr;
  QLineEdit* diagonal_ = nullptr;
  QComboBox* rotation_ = nullptr;
  QLabel* refusal_ = nullptr;
  QString shownDiagonal_;
  QPushButton* reset_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace veldrune::app
