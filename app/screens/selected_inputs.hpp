// The inputs of the monitor selected on the canvas, one line each: who is on it, "On screen"
// or a "Switch" button, and the line's menu under "More".
#pragma once

#include <QWidget>

#include "app/model/model.hpp"

namespace veldrune::app {

class SelectedInputs final : public QWidget {
  Q_OBJECT
 public:
  SelectedInputs(Model& model, const DeskScreen& screen, QWidget* parent = nullptr);
};

}  // namespace veldrune::app
