// The Veldrune program itself: crash reports, one instance per user, snapshot mode. Each test
// runs a copy of the program from a folder of its own, beside the stand-in engine program
// (tests/fake_agent.cpp) as its "veldrune-agent", so no real engine is ever started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <set>

#include "app/testing/fakes.hpp"

namespace veldrune::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wait_until;

constexpr auto kProgramLimit = 30s;  // real time for a program to start or end on a busy machine

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

QRegularExpressionMatch full_match(const std::string& pattern, const std::string& text) {
  QRegularExpression expression(
      QRegularExpression::anchoredPattern(QString::fromStdString(pattern)));
  return expression.match(QString::fromStdString(text));
}

class Application : public ::testing::Test {
 protected:
  Application() {
    fs::create_directories(bin());
    fs::copy_file(VELDRUNE_APP_PATH, bin() / "Veldrune");
    fs::create_symlink(VELDRUNE_FAKE_AGENT, bin() / "veldrune-agent");
    for (const char* folder : {"home", "data", "config", "tmp"})
      fs::create_directories(root() / folder);
  }
  ~Application() override {
    for (QProcess* process : started_) {
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(10'000);
      }
      delete process;
    }
    for (const auto& line : read_lines(root() / "runs")) {
      if (line.starts_with("holds ")) ::kill(std::atoi(line.c_str() + 6), SIGKILL);
    }
  }

  fs::path root() const { return dir_.path().toStdString(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path crashes() const { return root() / "data" / "Veldrune" / "Logs" / "crashes"; }

  QProcessEnvironment environment(const std::string& crash_test = "") const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto set = [&env](const char* name, const fs::path& value) {
      env.insert(name, QString::fromStdString(value.string()));
    };
    set("HOME", root() / "home");
    set("XDG_DATA_HOME", root() / "data");
    set("XDG_CONFIG_HOME", root() / "config");
    set("TMPDIR", root() / "tmp");
    set("VELDRUNE_FAKE_AGENT_DIR", root());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("VELDRUNE_INSTANCE");
    if (crash_test.empty()) {
      env.remove("VELDRUNE_CRASH_TEST");
    } else {
      env.insert("VELDRUNE_CRASH_TEST", QString::fromStdString(crash_test));
    }
    return env;
  }

  QProcess& start(const QStringList& arguments, const std::string& crash_test = "",
                  const std::function<void(QProcessEnvironment&)>& change = nullptr) {
    auto* process = new QProcess;
    started_.push_back(process);
    QProcessEnvironment env = environment(crash_test);
    if (change) change(env);
    process->setProcessEnvironment(env);
    process->start(QString::fromStdString((bin() / "Veldrune").string()), arguments);
    EXPECT_TRUE(process->waitForStarted(30'000));
    return *process;
  }

  bool finished(QProcess& process) {
    return wait_until([&] { return process.state() == QProcess::NotRunning; }, kProgramLimit);
  }

  std::vector<fs::path> reports() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(crashes(), ec)) files.push_back(entry.path());
    return files;
  }

  int count_runs(const std::string& word) const {
    int n = 0;
    for (const auto& line : read_lines(root() / "runs")) n += line.starts_with(word + " ");
    return n;
  }

  QTemporaryDir dir_;
  std::vector<QProcess*> started_;
};

TEST_F(Application, CrashTestsLeaveTheirReports) {
  struct Case {
    std::string value;
    std::string file;                   // pattern of the one report's name, none for no report
    std::vector<std::string> expected;  // patterns of its first lines
  };
  const std::string first = R"(Veldrune \d+\.\d+\.\d+ \(linux [a-z0-9_]+, window\))";
  const std::string when = R"(When: (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z \(UTC\))";
  const Case cases[] = {
      {"window-trap",
       R"((\d{8}-\d{6})-window-crash-fault(\d+)\.txt)",
       {first, R"(What: the window stopped with a fault \(the time above is when it started\))",
        when, "", R"(Signal: SIGILL \(4\))"}},
      {"window-exception",
       R"((\d{8}-\d{6})-window-crash\.txt)",
       {first, "What: the window stopped with an error", when, "",
        "Error: std::runtime_error: crash test", "", "Stack:", ".+"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::error_code ec;
    fs::remove_all(crashes(), ec);
    QProcess& app = start({}, c.value);
    qint64 pid = app.processId();
    ASSERT_TRUE(finished(app));
    EXPECT_EQ(app.exitStatus(), QProcess::CrashExit);
    std::vector<fs::path> files = reports();
    ASSERT_EQ(files.size(), 1u);
    std::string file = files[0].filename().string();
    QRegularExpressionMatch name = full_match(c.file, file);
    ASSERT_TRUE(name.hasMatch()) << file;
    if (c.value == "window-trap") {
      EXPECT_EQ(name.captured(2).toLongLong(), pid);
    }

    std::vector<std::string> lines = read_lines(files[0]);
    ASSERT_GE(lines.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_TRUE(full_match(c.expected[i], lines[i]).hasMatch()) << lines[i];
    }
    // The name carries the time of the When line.
    QRegularExpressionMatch time = full_match(when, lines[2]);
    ASSERT_TRUE(time.hasMatch());
    EXPECT_EQ(name.captured(1), time.captured(1) + time.captured(2) + time.captured(3) + "-" +
                                    time.captured(4) + time.captured(5) + time.captured(6));
    EXPECT_EQ(count_runs("run"), 0);  // it ended before starting an engine
  }

  // The engine's own values change nothing in the application.
  std::error_code ec;
  fs::remove_all(crashes(), ec);
  QProcess& app = start({}, "panic");
  ASSERT_TRUE(wait_until([&] { return count_runs("holds") == 1; }, kProgramLimit));
  app.terminate();
  ASSERT_TRUE(finished(app));
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0);
  EXPECT_TRUE(reports().empty());
}

TEST_F(Application, ASecondStartRaisesTheFirstAndEnds) {
  QProcess& first = start({});
  // The first one listens before it starts its engine.
  ASSERT_TRUE(wait_until([&] { return count_runs("holds") == 1; }, kProgramLimit));

  QProcess& second = start({});
  ASSERT_TRUE(finished(second));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(second.readAllStandardError().contains("already running"));
  ASSERT_TRUE(wait_until(
      [&] { return first.readAllStandardError().contains("showing the settings window"); },
      kProgramLimit));
  EXPECT_EQ(count_runs("run"), 1);  // the second started no engine

  first.terminate();
  ASSERT_TRUE(finished(first));
  EXPECT_EQ(first.exitCode(), 0);
  // Its engine was asked to stop with it.
  EXPECT_TRUE(wait_until([&] { return count_runs("stops") == 1; }, kProgramLimit));

  // With the first gone, the next start is the application again.
  QProcess& third = start({});
  EXPECT_TRUE(wait_until([&] { return count_runs("holds") == 2; }, kProgramLimit));
  EXPECT_EQ(third.state(), QProcess::Running);
}

// Asked for help or the version, or given what it does not know, or started with no display,
// Veldrune answers and ends at once: no engine, no window, no tray.
TEST_F(Application, AnswersItsCommandLineAndEndsWithoutADisplay) {
  struct Case {
    QStringList arguments;
    std::function<void(QProcessEnvironment&)> environment;
    int status;
    QString out;  // what standard output starts with
    QString err;  // what standard error starts with
  };
  auto no_display = [](QProcessEnvironment& env) {
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
  };
  auto dead_display = [](QProcessEnvironment& env) {
    env.remove("QT_QPA_PLATFORM");
    env.insert("DISPLAY", ":4711");
  };
  const Case cases[] = {
      {{"--help"}, nullptr, 0, "Usage: Veldrune", ""},
      {{"-h"}, no_display, 0, "Usage: Veldrune", ""},
      {{"--version"}, no_display, 0, "Veldrune " VELDRUNE_VERSION "\n", ""},
      {{"--frobnicate"}, nullptr, 2, "", "Veldrune: unknown option “--frobnicate”.\n\nUsage:"},
      {{}, no_display, 1, "", "Veldrune needs a graphical session: no display is set"},
      {{}, dead_display, 1, "", "Veldrune can't reach the display :4711.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(" ").toStdString());
    QProcess& app = start(c.arguments, "", c.environment);
    ASSERT_TRUE(finished(app));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), c.status);
    QString out = QString::fromUtf8(app.readAllStandardOutput());
    QString err = QString::fromUtf8(app.readAllStandardError());
    // What is said goes where it belongs, and nothing else goes there.
    EXPECT_TRUE(c.out.isEmpty() ? out.isEmpty() : out.startsWith(c.out)) << out.toStdString();
    EXPECT_TRUE(c.err.isEmpty() ? err.isEmpty() : err.startsWith(c.err)) << err.toStdString();
    if (c.status == 1) {
      EXPECT_EQ(err.count('\n'), 1) << err.toStdString();  // one line
    }
  }
  EXPECT_EQ(count_runs("run"), 0);  // no engine was ever started
  EXPECT_TRUE(reports().empty());
}

class Snapshots : public Application {
 protected:
  // Runs snapshot mode; returns the names it printed as written.
  std::vector<std::string> snapshot(const QStringList& options, int expected_status = 0) {
    QProcess& app = start(
        QStringList{"--sample", QString(VELDRUNE_APP_FIXTURES) + "/state-full.json"} + options);
    EXPECT_TRUE(finished(app));
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), expected_status);
    std::vector<std::string> written;
    for (const QByteArray& line : app.readAllStandardOutput().split('\n')) {
      if (line.startsWith("wrote ")) written.push_back(line.mid(6).toStdString());
    }
    // Nothing reached an engine: none was started and no command client ran.
    EXPECT_FALSE(fs::exists(root() / "runs"));
    EXPECT_FALSE(fs::exists(root() / "sent"));
    EXPECT_TRUE(reports().empty());
    return written;
  }
  QString out() const { return QString::fromStdString((root() / "out").string()); }
};

TEST_F(Snapshots, WriteEveryWindowLightAndDark) {
  std::vector<std::string> written = snapshot({"--snapshot", out()});
  std::set<std::string> names(written.begin(), written.end());
  EXPECT_EQ(names.size(), written.size());
  std::set<std::string> expected;
  auto both = [&expected](const std::string& stem) {
    expected.insert(stem + "-light.png");
    expected.insert(stem + "-dark.png");
  };
  // The fixture has a computer that is not on this monitor and a desk administrator.
  for (const char* tab :
       {"screens", "computers-expanded", "sharing", "shortcuts", "computers", "folders", "ssh",
        "general", "desks", "screens-editing", "screens-advanced-1", "about", "menu"}) {
    both(tab);
  }
  const char* first_steps[] = {"welcome", "screens",     "inputs", "keyboard",
                               "sound",   "permissions", "others", "done"};
  for (int n = 1; n <= 8; ++n)
    both("wizard-network-first-" + std::to_string(n) + "-" + first_steps[n - 1]);
  const char* join_steps[] = {"join", "screens", "keyboard", "sound", "permissions", "done"};
  for (int n = 1; n <= 6; ++n) both("wizard-join-" + std::to_string(n) + "-" + join_steps[n - 1]);
  for (const char* mark : {"menubar-icon@1x.png", "menubar-icon@2x.png", "menubar-icon-dark@1x.png",
                           "menubar-icon-dark@2x.png"}) {
    expected.insert(mark);
  }
  EXPECT_EQ(names, expected);
  // The About and menu pictures come after the wizard's, and the menu-bar icons stay last.
  ASSERT_EQ(written.size(), expected.size());
  std::vector<std::string> tail(written.end() - 8, written.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"about-light.png", "menu-light.png", "about-dark.png",
                                            "menu-dark.png", "menubar-icon@1x.png",
                                            "menubar-icon-dark@1x.png", "menubar-icon@2x.png",
                                            "menubar-icon-dark@2x.png"}));
  for (const std::string& name : written) {
    std::ifstream png(root() / "out" / name, std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n") << name;
  }
}

TEST_F(Snapshots, PagesAndPrefixChooseTheTabPicturesOnly) {
  std::vector<std::string> written =
      snapshot({"--snapshot", out(), "--pages", "ssh,,general,nothing", "--prefix", "docs"});
  EXPECT_EQ(written, (std::vector<std::string>{"docs-ssh-light.png", "docs-general-light.png",
                                               "docs-ssh-dark.png", "docs-general-dark.png"}));
  written = snapshot({"--snapshot", out(), "--pages", "sharing", "--sheets"});
  EXPECT_EQ(written, (std::vector<std::string>{"sharing-light.png", "sharing-dark.png",
                                               "sheet-signin-light.png", "sheet-signin-dark.png",
                                               "sheet-signin-email-light.png",
                                               "sheet-signin-email-dark.png"}));
}

TEST_F(Snapshots, OnlyWrittenPicturesAreNamedAndAFailureEndsWithStatusOne) {
  // A folder where one picture should go: that picture fails, the others are written.
  fs::create_directories(root() / "out" / "ssh-dark.png");
  std::vector<std::string> written = snapshot({"--snapshot", out(), "--pages", "ssh"}, 1);
  EXPECT_EQ(written, std::vector<std::string>{"ssh-light.png"});

  // A file where the folder should go: nothing is written.
  std::ofstream(root() / "blocked") << "x";
  written =
      snapshot({"--snapshot", QString::fromStdString((root() / "blocked" / "out").string())}, 1);
  EXPECT_TRUE(written.empty());
}

TEST_F(Snapshots, SnapshotAsTheLastArgumentStartsTheApplication) {
  QProcess& app = start({"--snapshot"});
  EXPECT_TRUE(wait_until([&] { return count_runs("holds") == 1; }, kProgramLimit));
  app.terminate();
  EXPECT_TRUE(finished(app));
  EXPECT_EQ(app.exitCode(), 0);
}

}  // namespace
}  // namespace veldrune::app
