// Asks the X server through xdotool, for what only the server knows: focus, where a window is.
#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>
#include <string>

namespace veldrune::app {

// xdotool's output, trimmed; a run that does not end within 20 s fails the test.
inline std::string xdotool(const QStringList& arguments) {
  QProcess run;
  run.start("xdotool", arguments);
  EXPECT_TRUE(run.waitForFinished(20'000)) << arguments.join(' ').toStdString();
  return run.readAllStandardOutput().trimmed().toStdString();
}

}  // namespace veldrune::app
