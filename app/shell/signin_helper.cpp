#include "app/shell/signin_helper.hpp"

#include <QCoreApplication>
#include <QProcess>

namespace veldrune::app {

namespace fs = std::filesystem;

HelperCall helper_call(const fs::path& application_dir, const fs::path& engine, bool remove) {
  HelperCall call{application_dir / "install-signin-helper", {}};
  if (remove) {
    call.arguments << "--remove";
    return call;
  }
  // The script copies the engine and its module from one folder: the one the program really
  // lies in, not the folder of a link to it.
  std::error_code ec;
  fs::path real = fs::canonical(engine, ec);
  call.arguments << "--from" << QString::fromStdString((ec ? engine : real).parent_path().string());
  return call;
}

void run_helper(const HelperCall& call, const QStringList& elevate, const QStringList& extra,
                std::function<void(HelperRun)> done) {
  std::error_code ec;
  if (!fs::is_regular_file(call.script, ec)) return done(HelperRun::missing);
  QStringList command = elevate;
  command << QString::fromStdString(call.script.string()) << call.arguments << extra;
  auto* run = new QProcess(qApp);
  run->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  run->setStandardOutputFile(QProcess::nullDevice());
  // A refused approval and a failing script both end with a status other than 0.
  QObject::connect(run, &QProcess::finished, run, [run, done](int code, QProcess::ExitStatus how) {
    run->deleteLater();
    done(how == QProcess::NormalExit && code == 0 ? HelperRun::ok : HelperRun::declined);
  });
  QObject::connect(run, &QProcess::errorOccurred, run, [run, done](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    run->deleteLater();
    done(HelperRun::declined);
  });
  QString program = command.takeFirst();
  run->start(program, command);
}

}  // namespace veldrune::app
