// The wizard window's content: the current step's page in a scrolling area over a button bar
// (Back, Skip, Continue or Done), and the small pieces every page is built from.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/model/model.hpp"
#include "app/wizard/wizard_answers.hpp"
#include "app/wizard/wizard_model.hpp"

class QVBoxLayout;

namespace veldrune::app {

class WizardWindow;

class ScreensEditor;

// A framed box of rows, with an optional title above it.
class WizardCard final : public QWidget {
 public:
  explicit WizardCard(const QString& title = {}, QWidget* parent = nullptr);
  // The rows go here, top to bottom.
  QVBoxLayout* content() const { return content_; }
  // A thin line between two rows.
  void addDivider();

 private:
  class Box;
  QVBoxLayout* content_;
};

class WizardView final : public QWidget {
  Q_OBJECT
 public:
  WizardView(Model& model, WizardWindow& owner);

  // Builds the current step's page again and sets the buttons for it.
  void rebuild();

  // Names joined for a sentence: "A", "A and B", "A, B and C".
  static std::string list(const std::vector<std::string>& names);
  // A page's heading: with no symbol the application icon, with an empty one no picture.
  static QWidget* heading(const QString& title, const QString& subtitle,
                          const std::optional<std::string>& symbol);
  // The text a new-screens note shows for this computer's monitors that are not placed yet.
  static QString newScreensText(const Model& model, const std::vector<DeskScreen>& unplaced);

  QPushButton* backButton() const { return back_; }
  QPushButton* skipButton() const { return skip_; }
  QPushButton* nextButton() const { return next_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // The current step's page, its parts added to `column`.
  void page(QVBoxLayout* column);
  void welcome(QVBoxLayout* column);
  void join(QVBoxLayout* column);
  void screens(QVBoxLayout* column);
  QWidget* screenRow(const DeskScreen& screen, bool joining);
  void inputs(QVBoxLayout* column);
  void keyboard(QVBoxLayout* column);
  void soundStep(QVBoxLayout* column);
  void permissions(QVBoxLayout* column);
  QWidget* permissionRow(const QString& title, const QString& detail, bool granted);
  void others(QVBoxLayout* column);
  QWidget* linkRow(const QString& title, const QString& address);
  void done(QVBoxLayout* column);

  // What the pages read, to build the page again only when it changed.
  struct Reading {
    AgentState state;
    Model::Positions positions;
    std::optional<std::string> signinMessage;
    bool operator==(const Reading&) const = default;
  };
  Reading reading() const;
  void stateChanged();
  // Builds the page again where the person is: the same control focused, scrolled as far.
  void rebuildInPlace();

  Model& model_;
  WizardWindow& owner_;
  QScrollArea* scroll_;
  QPushButton* back_;
  QPushButton* skip_;
  QPushButton* next_;
  std::optional<Reading> built_;
  // The screens page's editor, kept while the page is built again so that a drag in progress
  // and the selection survive a new state document.
  QPointer<ScreensEditor> editor_;
  bool building_ = false;
};

}  // namespace veldrune::app
