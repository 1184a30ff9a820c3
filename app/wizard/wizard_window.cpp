#include "app/wizard/wizard_window.hpp"

#include <QCloseEvent>
#include <QLabel>

#include "app/shell/placeholder.hpp"

namespace veldrune::app {

class WizardFrame final : public QWidget {
 public:
  explicit WizardFrame(WizardWindow& owner) : owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    owner_.closing();
    QWidget::closeEvent(event);
  }

 private:
  WizardWindow& owner_;
};

WizardWindow& WizardWindow::shared() {
  static WizardWindow* window = new WizardWindow(Model::shared());  // lives with the process
  return *window;
}

WizardWindow::WizardWindow(Model& model, QObject* parent) : QObject(parent), model_(model) {}

WizardWindow::~WizardWindow() { delete window_; }

QWidget* WizardWindow::make() {
  if (window_) return window_;
  auto* frame = new WizardFrame(*this);
  frame->setWindowTitle("Set Up Veldrune");
  frame->setAttribute(Qt::WA_DeleteOnClose, false);
  frame->resize(kContentSize);
  title_ = placeholder_title(frame);
  window_ = frame;
  refresh();
  return window_;
}

void WizardWindow::refresh() {
  if (!title_) return;
  QString name = QString::fromStdString(raw_value(wizard_.step()));
  title_->setText(name.left(1).toUpper() + name.mid(1));
}

void WizardWindow::show() {
  const AgentState& state = model_.state();
  std::string stage = state.setup ? state.setup->stage : "network-first";
  if (stage == "done") stage = state.setup->others.empty() ? "network-first" : "join";
  wizard_.reset(stage, state, false);
  make();
  refresh();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void WizardWindow::close() {
  if (window_) window_->close();
}

void WizardWindow::closing() {
  if (wizard_.finished) return;
  wizard_.finished = true;
  model_.setupDone();
}

}  // namespace veldrune::app
