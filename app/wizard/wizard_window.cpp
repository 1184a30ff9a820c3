#include "app/wizard/wizard_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QScreen>
#include <QVBoxLayout>

#include "app/wizard/wizard_answers.hpp"
#include "app/wizard/wizard_view.hpp"

namespace veldrune::app {

// A dialog, so that Return presses Continue and Escape closes; it is not modal.
class WizardFrame final : public QDialog {
 public:
  explicit WizardFrame(WizardWindow& owner) : owner_(owner) {}

  void reject() override {
    owner_.closing();
    QDialog::reject();
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    owner_.closing();
    QDialog::closeEvent(event);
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
  delete window_;
  auto* frame = new WizardFrame(*this);
  frame->setWindowTitle("Set Up Veldrune");
  frame->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  frame->setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new WizardView(model_, *this);
  layout->addWidget(view_);
  // The page scrolls when the screen is smaller than the window.
  QSize size = kContentSize;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    size = size.boundedTo(screen->availableSize() - QSize(40, 80));
  }
  frame->setFixedSize(size);
  window_ = frame;
  refresh();
  return window_;
}

void WizardWindow::refresh() {
  if (view_) view_->rebuild();
}

void WizardWindow::show() {
  const AgentState& state = model_.state();
  std::string stage = state.setup ? state.setup->stage : "network-first";
  if (stage == "done") stage = state.setup->others.empty() ? "network-first" : "join";
  wizard_.reset(stage, state, false);
  if (!window_) make();
  refresh();
  if (QScreen* screen = window_->screen()) {
    QRect area = screen->availableGeometry();
    window_->move(area.center() - QPoint(window_->width() / 2, window_->height() / 2));
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  if (view_) view_->nextButton()->setFocus();
}

void WizardWindow::close() {
  if (window_) window_->close();
}

void WizardWindow::back() {
  if (wizard_.index < 1) return;
  --wizard_.index;
  refresh();
}

void WizardWindow::skip() {
  // The editor's unapplied moves are not taken over, so they are dropped with the step.
  if (wizard_.step() == WizardStep::screens) model_.setDeskEdit(std::nullopt);
  ++wizard_.index;
  refresh();
}

void WizardWindow::next() {
  send_answers(wizard_.step(), wizard_, model_);
  if (!wizard_.isLast()) {
    ++wizard_.index;
    refresh();
    return;
  }
  wizard_.finished = true;
  model_.setupDone();
  close();
}

void WizardWindow::closing() {
  if (wizard_.finished) return;
  wizard_.finished = true;
  // Nothing of the step on screen is sent, so its unapplied moves go too.
  if (wizard_.step() == WizardStep::screens) model_.setDeskEdit(std::nullopt);
  model_.setupDone();
}

}  // namespace veldrune::app
