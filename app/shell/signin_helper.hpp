// Installing and removing the login-window helper: the install-signin-helper script that ships
// beside the application, run with administrator rights (pkexec), given the folder of the
// engine program it copies.
#pragma once

#include <QStringList>
#include <filesystem>
#include <functional>

#include "app/model/platform_hooks.hpp"

namespace veldrune::app {

struct HelperCall {
  std::filesystem::path script;
  QStringList arguments;
};

// The script beside the application and its arguments: "--from" and the folder that really
// holds `engine` (links followed) to install, "--remove" to remove.
HelperCall helper_call(const std::filesystem::path& application_dir,
                       const std::filesystem::path& engine, bool remove);

// Runs the call behind `elevate` (the program that asks for approval and its arguments; none
// runs the script as is), with `extra` arguments after the call's own; `done` gets how it went
// on the main thread. A script that is not there is `missing` at once.
void run_helper(const HelperCall& call, const QStringList& elevate, const QStringList& extra,
                std::function<void(HelperRun)> done);

}  // namespace veldrune::app
