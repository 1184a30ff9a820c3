// The setup wizard's window and its run: the stage chosen from the engine state, the window
// made once and shown again, and the buttons that move through the steps and send each
// step's answers.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "app/model/model.hpp"
#include "app/wizard/wizard_model.hpp"
#include "app/wizard/wizard_view.hpp"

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
  // Makes a new window without showing it or starting a run.
  QWidget* make();
  void close();
  // Shows the run's current step (after the wizard model changed).
  void refresh();

  // The buttons. Back and Skip send nothing; Continue (Done on the last step) sends the
  // step's answers that differ from the engine state, then moves on or ends the run.
  void back();
  void skip();
  void next();

  WizardModel& wizard() { return wizard_; }
  QWidget* window() const { return window_; }
  WizardView* view() const { return view_; }

 private:
  friend class WizardFrame;
  // The window closes: a run that did not finish ends now and tells the engine.
  void closing();

  Model& model_;
  WizardModel wizard_;
  QPointer<QWidget> window_;
  QPointer<WizardView> view_;
};

}  // namespace veldrune::app
