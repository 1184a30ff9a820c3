#include "app/panes/settings_window.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QLayout>
#include <algorithm>

#include "app/screens/screens_page.hpp"
#include "app/shell/placeholder.hpp"

namespace veldrune::app {

namespace {

class SettingsFrame final : public QWidget {
 public:
  explicit SettingsFrame(SettingsWindow& owner) : owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    QWidget::closeEvent(event);
    emit owner_.closed();
  }

 private:
  SettingsWindow& owner_;
};

}  // namespace

std::string title(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::screens:
      return "Screens";
    case SettingsTab::sharing:
      return "Sharing";
    case SettingsTab::shortcuts:
      return "Shortcuts";
    case SettingsTab::computers:
      return "Computers";
    case SettingsTab::folders:
      return "Folders";
    case SettingsTab::ssh:
      return "SSH";
    case SettingsTab::general:
      return "General";
    case SettingsTab::desks:
      return "Desks";
  }
  return "";
}

std::string file(SettingsTab tab) {
  std::string name = title(tab);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return c == ' ' ? '-' : static_cast<char>(std::tolower(c));
  });
  return name;
}

SettingsWindow& SettingsWindow::shared() {
  static SettingsWindow* window = new SettingsWindow(Model::shared());  // lives with the process
  return *window;
}

SettingsWindow::SettingsWindow(Model& model, QObject* parent) : QObject(parent), model_(model) {}

SettingsWindow::~SettingsWindow() { delete window_; }

QWidget* SettingsWindow::make() {
  if (window_) return window_;
  auto* frame = new SettingsFrame(*this);
  frame->setWindowTitle("Veldrune");
  frame->setAttribute(Qt::WA_DeleteOnClose, false);
  frame->resize(kContentSize);
  frame->setMinimumSize(kMinimumSize);
  title_ = placeholder_title(frame);
  screens_ = make_screens_page(model_, frame);
  frame->layout()->addWidget(screens_);
  window_ = frame;
  select(tab_);
  return window_;
}

void SettingsWindow::select(SettingsTab tab) {
  make();
  tab_ = tab;
  title_->setText(QString::fromStdString(title(tab)));
  title_->setAccessibleName(title_->text());
  title_->setVisible(tab != SettingsTab::screens);
  screens_->setVisible(tab == SettingsTab::screens);
}

void SettingsWindow::show(std::optional<SettingsTab> tab) {
  make();
  if (tab) select(*tab);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace veldrune::app
