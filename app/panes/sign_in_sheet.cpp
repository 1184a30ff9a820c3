#include "app/panes/sign_in_sheet.hpp"

#include "app/shell/placeholder.hpp"

namespace veldrune::app {

SignInSheet::SignInSheet(Model& model, bool emailStep, QWidget* parent)
    : QWidget(parent), model_(model), emailStep_(emailStep) {
  setWindowTitle("Sign In");
  resize(440, 360);
  placeholder_title(this, emailStep_ ? "Sign in with e-mail" : "Sign in to Veldrune");
}

}  // namespace veldrune::app
