// The desktop side of the model's hooks that can run in a test: the autostart entry and a
// missing login-window helper script.
#include "app/shell/desktop_hooks.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <fstream>

#include "app/shell/signin_helper.hpp"

namespace veldrune::app {
namespace {

TEST(DesktopHooks, OpenAtLoginWritesAndRemovesTheAutostartEntry) {
  QTemporaryDir dir;
  QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
  std::filesystem::path entry = dir.path().toStdString() + "/autostart/veldrune.desktop";
  DesktopHooks hooks;

  EXPECT_EQ(hooks.login_status(), LoginStatus::notRegistered);
  ASSERT_TRUE(hooks.set_open_at_login(true));
  EXPECT_EQ(hooks.login_status(), LoginStatus::enabled);
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Veldrune\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("Icon=veldrune\n"), std::string::npos);

  ASSERT_TRUE(hooks.set_open_at_login(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(hooks.login_status(), LoginStatus::notRegistered);

  // A file where the autostart folder should be: the error says where.
  std::filesystem::remove_all(entry.parent_path());
  std::ofstream(entry.parent_path()) << "x";
  auto failed = hooks.set_open_at_login(true);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(entry.string()), std::string::npos) << failed.error();
  if (saved.isEmpty()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", saved);
  }
}

TEST(DesktopHooks, AMissingHelperScriptIsReportedAsMissing) {
  // A folder without install-signin-helper: reported at once, before anyone is asked for
  // approval.
  QTemporaryDir empty;
  std::optional<HelperRun> how;
  run_helper(helper_call(empty.path().toStdString(), "veldrune-agent", false), {"pkexec"}, {},
             [&how](HelperRun run) { how = run; });
  EXPECT_EQ(how, HelperRun::missing);
}

}  // namespace
}  // namespace veldrune::app
