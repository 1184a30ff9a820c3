// The account sign-in sheet. For now it shows its title only; the sheet's steps take their
// place here.
#pragma once

#include <QWidget>

#include "app/model/model.hpp"

namespace veldrune::app {

class SignInSheet final : public QWidget {
  Q_OBJECT
 public:
  // `emailStep` opens the sheet at its e-mail step.
  SignInSheet(Model& model, bool emailStep, QWidget* parent = nullptr);

 private:
  Model& model_;
  bool emailStep_;
};

}  // namespace veldrune::app
