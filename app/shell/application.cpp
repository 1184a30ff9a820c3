#include "app/shell/application.hpp"

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/model/model.hpp"
#include "app/panes/session_notice.hpp"
#include "app/panes/settings_window.hpp"
#include "app/shell/artwork.hpp"
#include "app/shell/command_line.hpp"
#include "app/shell/crash.hpp"
#include "app/shell/flash_overlay.hpp"
#include "app/shell/quit_signals.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/snapshot.hpp"
#include "app/shell/tray.hpp"
#include "app/wizard/wizard_window.hpp"

namespace veldrune::app {

namespace {

QStringList arguments_of(int argc, char** argv) {
  QStringList list;
  for (int i = 0; i < argc; ++i) list << QString::fromLocal8Bit(argv[i]);
  return list;
}

void name_application() {
  QApplication::setApplicationName("Veldrune");
  QApplication::setApplicationVersion(QString::fromStdString(Model::version()));
  QApplication::setDesktopFileName("veldrune");
  QApplication::setWindowIcon(application_icon());
}

int run_snapshot(int argc, char** argv, const Snapshot::Options& options) {
  // Pictures need no screen: render off screen unless told otherwise.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  name_application();
  Model::shareWithoutEngine();
  return Snapshot::run(options, Model::shared());
}

}  // namespace

int Main::main(int argc, char** argv) {
  Invocation invocation =
      read_invocation(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  switch (invocation.kind) {
    case Invocation::Kind::help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case Invocation::Kind::version:
      std::printf("%s\n", version_text().c_str());
      return 0;
    case Invocation::Kind::misuse:
      std::fprintf(stderr, "%s\n\n%s", invocation.problem.c_str(), usage_text().c_str());
      return 2;
    case Invocation::Kind::snapshot:
    case Invocation::Kind::application:
      break;
  }
  if (auto options = Snapshot::options(arguments_of(argc, argv))) {
    return run_snapshot(argc, argv, *options);
  }
  Crash::install();
  Crash::run_crash_test();
  if (auto problem = display_problem()) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }

  QApplication application(argc, argv);
  name_application();
  QApplication::setQuitOnLastWindowClosed(false);

  SingleInstance instance;
  switch (instance.claim()) {
    case SingleInstance::Outcome::first:
      break;
    case SingleInstance::Outcome::handed_over:
      std::fprintf(stderr, "Veldrune is already running; its window was brought forward.\n");
      return 0;
    case SingleInstance::Outcome::not_shown:
      std::fprintf(stderr, "Veldrune is already running but couldn't show its window.\n");
      return 1;
    case SingleInstance::Outcome::unreachable:
      std::fprintf(stderr, "Veldrune is already running but did not answer.\n");
      return 1;
  }
  quit_on_termination_signals();

  Model& model = Model::shared();
  SettingsWindow& settings = SettingsWindow::shared();
  instance.onRaise([&settings] {
    std::fprintf(stderr, "Veldrune: started again; showing the settings window.\n");
    settings.show();
    return settings.window() && settings.window()->isVisible() && !settings.window()->isMinimized();
  });

  FlashOverlay flash;
  model.setFlashHandler([&flash](const std::optional<AgentState::Flash>& f) { flash.update(f); });
  model.setWizardHost(
      [] {
        QWidget* window = WizardWindow::shared().window();
        return window && window->isVisible();
      },
      [] { WizardWindow::shared().show(); });

  Tray tray(model, settings);
  QObject::connect(&application, &QCoreApplication::aboutToQuit, [&model] {
    if (model.agent()) model.agent()->stop();
  });
  model.start(/*runAgent=*/true);
  tray.start();
  if (wayland_session()) {
    // Said once at every start, where the person sees it.
    std::fprintf(stderr, "Veldrune: %s. %s\n", SessionNotice::kTitle, SessionNotice::kText);
    settings.show();
  }
  int status = QApplication::exec();
  model.setFlashHandler(nullptr);
  return status;
}

}  // namespace veldrune::app
