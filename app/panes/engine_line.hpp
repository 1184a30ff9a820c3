// The engine's trouble where the person looks: a line at the top of the settings window (with
// "Start" after the engine was quit), and a gate that keeps the controls that send commands
// disabled while no engine answers, so nothing on screen claims a change that no engine makes.
#pragma once

#include <QObject>
#include <QPointer>

#include "app/panes/form.hpp"

namespace veldrune::app {

// Marks a widget, with everything inside it, as working without the engine (it only opens,
// copies or changes something on this computer): the gate leaves it enabled.
void works_offline(QWidget* widget);
// Marks a control that is no row nor section header as one that sends commands.
void sends_commands(QWidget* widget);

// The line: hidden while the engine answers.
class EngineLine final : public FormSection {
  Q_OBJECT
 public:
  EngineLine(Model& model, QWidget* parent = nullptr);
  FormRow* row() const { return row_; }
  QPushButton* startButton() const { return start_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();

  Model& model_;
  FormRow* row_;
  QPushButton* start_;
};

// Disables the rows, section headers and marked controls under `root` while no engine answers
// and gives them back their own state when one does; rows made meanwhile are caught too.
class EngineGate final : public QObject {
  Q_OBJECT
 public:
  EngineGate(Model& model, QWidget* root);
  void apply();

 private:
  void apply_soon();

  Model& model_;
  QPointer<QWidget> root_;
  bool queued_ = false;
};

}  // namespace veldrune::app
