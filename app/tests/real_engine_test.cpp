// The model with the real engine on the test platform: started by the model's engine process
// in a network namespace of its own (it broadcasts; the host network is never used), with a
// private HOME, config, data and pipe folder.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <fstream>

#include "app/model/model.hpp"
#include "app/testing/fakes.hpp"
#include "app/wizard/wizard_window.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

constexpr auto kLimit = 30s;

bool network_namespaces_work(std::string* why) {
  QProcess probe;
  probe.start("unshare", {"--net", "--", "sh", "-c", "ip link set lo up"});
  if (probe.waitForFinished(10'000) && probe.exitStatus() == QProcess::NormalExit &&
      probe.exitCode() == 0) {
    return true;
  }
  *why = "cannot create a private network namespace (unshare --net): " +
         probe.readAllStandardError().toStdString();
  return false;
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
    for (const char* folder : {"home", "config", "data", "tmp"}) {
      std::filesystem::create_directories(root() / folder);
    }
    qputenv("HOME", path("home"));
    qputenv("XDG_CONFIG_HOME", path("config"));
    qputenv("XDG_DATA_HOME", path("data"));
    qputenv("TMPDIR", path("tmp"));
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("VELDRUNE_INSTANCE");
    qputenv("VELDRUNE_TEST_PLATFORM", "fake");
    qputenv("VELDRUNE_NO_WATCHDOG", "1");
    // `run` goes into a network namespace of its own; `send` only needs the pipe's folder.
    program_ = root() / "veldrune-agent";
    std::ofstream(program_) << "#!/bin/sh\n"
                               "if [ \"$1\" = run ]; then\n"
                               "  exec unshare --net -- sh -c 'ip link set lo up || exit 99; "
                               "exec \"$@\"' netns " VELDRUNE_AGENT_PATH
                               " \"$@\"\n"
                               "fi\n"
                               "exec " VELDRUNE_AGENT_PATH " \"$@\"\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }

  std::filesystem::path root() const { return dir_.path().toStdString(); }
  QByteArray path(const char* folder) const {
    return QByteArray::fromStdString((root() / folder).string());
  }
  std::string config_text() const {
    std::ifstream in(root() / "config" / "Veldrune" / "config.json");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  QTemporaryDir dir_;
  std::filesystem::path program_;
};

// A model that starts its own engine from the test's program, with the desktop recorded.
struct ModelWithEngine {
  explicit ModelWithEngine(const std::filesystem::path& program)
      : commands(program),
        agent(program, clock, [this] { return file_lock_held(paths.engine_lock); }),
        model({paths, &commands, &hooks, &clock, &agent}) {}

  QtClock clock;
  AppPaths paths = AppPaths::from_environment({});
  AgentClientQueue commands;
  testing::RecordingHooks hooks;
  AgentProcess agent;
  Model model;
};

TEST_F(RealEngineTest, ClipboardSharingTurnedOffAndOnThroughTheModel) {
  ModelWithEngine app(program_);
  auto& [clock, paths, commands, hooks, agent, model] = app;
  model.start(true);

  ASSERT_TRUE(wait_until([&] { return !model.state().node_id.empty(); }, kLimit))
      << agent.status().text;
  EXPECT_EQ(agent.status().phase, EngineStatus::Phase::running);
  // Every section the engine writes meets the application's reading rules.
  const AgentState& state = model.state();
  EXPECT_FALSE(state.machine_name.empty());
  EXPECT_FALSE(state.identity.empty());
  EXPECT_TRUE(state.account && state.site && state.settings_policy && state.settings_sync &&
              state.flash && state.signin && state.update && state.shortcuts &&
              state.input_sharing && state.setup && state.sound && state.screen_layout);
  EXPECT_EQ(state.sound->choices.size(), 1u);
  EXPECT_EQ(state.clipboard_sync, true);
  EXPECT_TRUE(model.clipboardOn());

  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    model.setClipboardSync(on);
    EXPECT_EQ(model.clipboardOn(), on);  // shown at once
    std::string expected = std::string("\"EnableSmartClipboard\": ") + (on ? "true" : "false");
    EXPECT_TRUE(
        wait_until([&] { return config_text().find(expected) != std::string::npos; }, kLimit))
        << config_text();
    EXPECT_TRUE(wait_until(
        [&] { return model.settings().clipboard == on && model.state().clipboard_sync == on; },
        kLimit));
  }

  agent.stop();
  EXPECT_TRUE(wait_until([&] { return !file_lock_held(paths.engine_lock); }, kLimit));
}

TEST_F(RealEngineTest, AnAdoptedEngineQuitFromTheCommandLineIsNotStartedAgain) {
  QtClock clock;
  AppPaths paths = AppPaths::from_environment({});
  auto quit_marked = [&] { return std::filesystem::exists(paths.engine_quit); };
  QProcess other;  // an engine this application did not start
  other.start(QString::fromStdString(program_.string()), {"run"});
  ASSERT_TRUE(wait_until([&] { return file_lock_held(paths.engine_lock); }, kLimit));

  AgentProcess agent(
      program_, clock, [&] { return file_lock_held(paths.engine_lock); }, quit_marked);
  agent.start();
  ASSERT_TRUE(
      wait_until([&] { return agent.status().phase == EngineStatus::Phase::adopted; }, kLimit))
      << agent.status().text;

  QProcess client;
  client.start(QString::fromStdString(program_.string()), {"send", "quit"});
  ASSERT_TRUE(client.waitForFinished(30'000));
  ASSERT_TRUE(other.waitForFinished(30'000));
  EXPECT_EQ(other.exitCode(), 0);
  EXPECT_TRUE(quit_marked());
  ASSERT_TRUE(wait_until([&] { return agent.status().phase == EngineStatus::Phase::quit; }, kLimit))
      << agent.status().text;
  EXPECT_FALSE(file_lock_held(paths.engine_lock));
  EXPECT_EQ(agent.status().failures, 0);

  // Started again by hand, the new engine takes the mark away.
  agent.start();
  ASSERT_TRUE(wait_until([&] { return file_lock_held(paths.engine_lock); }, kLimit));
  EXPECT_TRUE(wait_until([&] { return !quit_marked(); }, kLimit));
  agent.stop();
  EXPECT_TRUE(wait_until([&] { return !file_lock_held(paths.engine_lock); }, kLimit));
  EXPECT_FALSE(quit_marked());  // a stop by signal is not a quit
}

TEST_F(RealEngineTest, TheWizardOpensWhenAskedAndItsAnswersReachTheEngine) {
  ModelWithEngine app(program_);
  auto& [clock, paths, commands, hooks, agent, model] = app;
  WizardWindow wizard(model);
  int opened = 0;
  model.setWizardHost([&] { return wizard.window() && wizard.window()->isVisible(); },
                      [&] {
                        ++opened;
                        wizard.show();
                      });
  model.start(true);
  ASSERT_TRUE(wait_until([&] { return model.state().setup.has_value(); }, kLimit))
      << agent.status().text;
  EXPECT_EQ(model.state().setup->stage, "network-first");

  // The engine asks for setup; the wizard opens by itself.
  QProcess client;
  client.start(QString::fromStdString(program_.string()), {"send", "setup_restart"});
  ASSERT_TRUE(client.waitForFinished(30'000));
  ASSERT_TRUE(wait_until([&] { return opened == 1 && wizard.window()->isVisible(); }, kLimit));

  // Through every step to Done: a keyboard paired with several computers, shared sound here.
  const int steps = static_cast<int>(wizard.wizard().steps.size());
  for (int step = 0; step < steps; ++step) {
    if (wizard.wizard().step() == WizardStep::keyboard) {
      wizard.window()->findChild<QPushButton*>("multi-paired-1")->click();
    }
    if (wizard.wizard().step() == WizardStep::sound) {
      wizard.window()->findChild<QCheckBox*>("play-shared")->setChecked(true);
    }
    wizard.view()->nextButton()->click();
  }
  EXPECT_FALSE(wizard.window()->isVisible());
  for (const char* setting :
       {"\"SetupDone\": true", "\"MultiPairedKeyboard\": true", "\"PlaySharedAudioHere\": true"}) {
    EXPECT_TRUE(
        wait_until([&] { return config_text().find(setting) != std::string::npos; }, kLimit))
        << setting << "\n"
        << config_text();
  }
  ASSERT_TRUE(wait_until([&] { return model.state().setup && model.state().setup->done; }, kLimit));
  EXPECT_FALSE(model.state().setup->show);
  EXPECT_EQ(opened, 1);

  agent.stop();
  EXPECT_TRUE(wait_until([&] { return !file_lock_held(paths.engine_lock); }, kLimit));
}

}  // namespace
}  // namespace veldrune::app
