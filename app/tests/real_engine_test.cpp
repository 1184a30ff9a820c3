// The model with the real engine on the test platform.
#include "app/tests/real_engine.hpp"

#include <signal.h>

#include <QCheckBox>
#include <QProcess>
#include <QPushButton>

#include "app/panes/engine_line.hpp"
#include "app/panes/settings_window.hpp"
#include "app/wizard/wizard_window.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;
using testing::kLimit;
using testing::ModelWithEngine;
using testing::RealEngineTest;
using testing::wait_until;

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

TEST_F(RealEngineTest, AKilledEngineIsShownAndItsControlsWaitUntilItIsBack) {
  ModelWithEngine app(program_);
  auto& [clock, paths, commands, hooks, agent, model] = app;
  model.start(true);
  SettingsWindow settings(model);
  settings.show(SettingsTab::sharing);
  auto* line = settings.window()->findChild<EngineLine*>("engineLine");
  ASSERT_NE(line, nullptr);
  auto* pane = settings.pane(SettingsTab::sharing);
  PolicyToggle* clipboard = nullptr;
  for (auto* toggle : pane->findChildren<PolicyToggle*>()) {
    if (toggle->setting() == "EnableSmartClipboard") clipboard = toggle;
  }
  ASSERT_NE(clipboard, nullptr);
  auto answering = [&] {
    return model.engineAnswers() && !model.state().node_id.empty() && !line->isVisible() &&
           clipboard->toggle()->isEnabled();
  };
  ASSERT_TRUE(wait_until(answering, kLimit)) << agent.status().text;
  ASSERT_TRUE(clipboard->toggle()->isOn());

  pid_t engine = static_cast<pid_t>(file_lock_holder(paths.engine_lock));
  ASSERT_GT(engine, 0);
  ::kill(engine, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return line->isVisible(); }, kLimit));
  const QString said = line->row()->title()->text();
  EXPECT_TRUE(said.startsWith("The engine stopped unexpectedly. It starts again in "))
      << said.toStdString();
  EXPECT_FALSE(clipboard->toggle()->isEnabled());
  EXPECT_FALSE(clipboard->isEnabled());
  EXPECT_EQ(clipboard->toolTip(), said);  // the reason, where the control is
  // A click changes nothing on screen and in the configuration: no engine would follow it.
  const std::string config = config_text();
  model.setClipboardSync(false);
  EXPECT_TRUE(model.clipboardOn());
  EXPECT_TRUE(clipboard->toggle()->isOn());
  EXPECT_EQ(config_text(), config);

  // It comes back by itself, and so do the controls.
  ASSERT_TRUE(wait_until(answering, kLimit)) << agent.status().text;
  EXPECT_NE(file_lock_holder(paths.engine_lock), engine);
  model.setClipboardSync(false);
  EXPECT_FALSE(clipboard->toggle()->isOn());
  EXPECT_TRUE(wait_until(
      [&] { return config_text().find("\"EnableSmartClipboard\": false") != std::string::npos; },
      kLimit));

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
