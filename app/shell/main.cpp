// The settings application: starts and watches the engine, reads its state every second and
// sends it the person's commands. Its windows open only on demand.
#include <QApplication>

#include "app/model/model.hpp"
#include "app/shell/quit_signals.hpp"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Veldrune");
  QApplication::setApplicationVersion(QString::fromStdString(veldrune::app::Model::version()));
  QApplication::setQuitOnLastWindowClosed(false);
  veldrune::app::quit_on_termination_signals();

  auto& model = veldrune::app::Model::shared();
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&model] {
    if (model.agent()) model.agent()->stop();
  });
  model.start(/*runAgent=*/true);
  return QApplication::exec();
}
