// The setup wizard's window and its run. For now the window shows the current step's title
// only; the pages, their buttons and the answers they send take their places here.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "app/model/model.hpp"
#include "app/wizard/wizard_model.hpp"

class QLabel;

namespace veldrune::app {

class WizardWindow final : public QObject {
  Q_OBJECT
 public:
  static constexpr QSize kContentSize{620, 580};

  // The application's one wizard, for the shared model; made on first use.
  static WizardWindow& shared();

  explicit WizardWindow(Model& model, QObject* parent = nullptr);
  ~WizardWindow() override;

  // Chooses the stage from the engine's setup section, starts a run at its first step, makes
  // the window when there is none and brings it to the front.
  void show();
  // Makes the window without showing it or starting a run.
  QWidget* make();
  void close();
  // Shows the run's current step (after the wizard model changed).
  void refresh();

  WizardModel& wizard() { return wizard_; }
  QWidget* window() const { return window_; }

 private:
  friend class WizardFrame;
  // The window closes: a run that did not finish ends now and tells the engine.
  void closing();

  Model& model_;
  WizardModel wizard_;
  QPointer<QWidget> window_;
  QLabel* title_ = nullptr;
};

}  // namespace veldrune::app
