// The application's call that installs and removes the login-window helper, run against the
// install script that ships, in a temporary root (the script's --root) instead of through
// pkexec on the running system.
#include "app/shell/signin_helper.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <iterator>

#include "app/testing/fakes.hpp"

namespace veldrune::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SigninHelper : public ::testing::Test {
 protected:
  SigninHelper() {
    // The application's folder as installed: the script and the engine beside it (links, as
    // the build tree has them).
    fs::create_directories(bin());
    fs::create_symlink(VELDRUNE_SIGNIN_SCRIPT, bin() / "install-signin-helper");
    fs::create_symlink(VELDRUNE_AGENT_PATH, bin() / "veldrune-agent");
  }

  fs::path bin() const { return fs::path(dir_.path().toStdString()) / "bin"; }
  fs::path root() const { return fs::path(dir_.path().toStdString()) / "root"; }
  fs::path lib() const { return root() / "usr/local/lib/veldrune"; }
  fs::path unit() const { return root() / "etc/systemd/system/veldrune-signin.service"; }

  // Runs the application's call with the temporary root added; how it went.
  std::optional<HelperRun> run(const HelperCall& call) {
    std::optional<HelperRun> outcome;
    run_helper(call, {}, {"--root", QString::fromStdString(root().string())},
               [&outcome](HelperRun how) { outcome = how; });
    EXPECT_TRUE(testing::wait_until([&] { return outcome.has_value(); }, 60s));
    return outcome;
  }

  QTemporaryDir dir_;
};

TEST_F(SigninHelper, TheApplicationsCallInstallsAndRemovesWithTheShippedScript) {
  fs::path engine_dir = fs::canonical(VELDRUNE_AGENT_PATH).parent_path();
  HelperCall install = helper_call(bin(), bin() / "veldrune-agent", false);
  EXPECT_EQ(install.script, bin() / "install-signin-helper");
  EXPECT_EQ(install.arguments,
            (QStringList{"--from", QString::fromStdString(engine_dir.string())}));
  EXPECT_EQ(run(install), HelperRun::ok);
  EXPECT_EQ(bytes_of(lib() / "veldrune-agent"), bytes_of(engine_dir / "veldrune-agent"));
  EXPECT_EQ(bytes_of(lib() / "veldrune-engine.so"), bytes_of(engine_dir / "veldrune-engine.so"));
  EXPECT_NE(bytes_of(unit()).find("veldrune-agent signin"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(root() / "var/log/veldrune"));

  HelperCall remove = helper_call(bin(), bin() / "veldrune-agent", true);
  EXPECT_EQ(remove.arguments, QStringList{"--remove"});
  EXPECT_EQ(run(remove), HelperRun::ok);
  EXPECT_FALSE(fs::exists(lib()));
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(SigninHelper, AFailingScriptIsNoSuccess) {
  // An engine folder without the engine's module: the script refuses and installs nothing.
  fs::create_directories(root() / "lonely");
  fs::copy_file(VELDRUNE_AGENT_PATH, root() / "lonely" / "veldrune-agent");
  EXPECT_EQ(run(helper_call(bin(), root() / "lonely" / "veldrune-agent", false)),
            HelperRun::declined);
  EXPECT_FALSE(fs::exists(lib() / "veldrune-agent"));
}

}  // namespace
}  // namespace veldrune::app
