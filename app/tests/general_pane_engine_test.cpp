// The General pane's controls with the real engine on the test platform: each one changes the
// setting the engine keeps for it.
#include <QRadioButton>
#include <QTest>

#include "app/panes/general_pane.hpp"
#include "app/panes/update_sections.hpp"
#include "app/testing/widgets.hpp"
#include "app/tests/real_engine.hpp"

namespace veldrune::app {
namespace {

using testing::EngineModel;
using testing::kLimit;
using testing::RealEngineTest;
using testing::wait_until;

class GeneralPaneEngine : public RealEngineTest {
 protected:
  // The engine writes a setting only while it differs from its default.
  bool config_shows(const std::string& key, const std::optional<std::string>& value) const {
    return wait_until(
        [&] {
          const std::string text = config_text();
          if (!value) return !text.empty() && text.find("\"" + key + "\"") == std::string::npos;
          return text.find("\"" + key + "\": " + *value) != std::string::npos;
        },
        kLimit);
  }
};

TEST_F(GeneralPaneEngine, EachControlChangesTheEnginesSetting) {
  // The login screen's helper counts as installed, so the switch goes straight to the engine.
  qputenv("VELDRUNE_TEST_SIGNIN_HELPER", "stopped");
  EngineModel engine(program_);
  Model* model_ = &engine.model;
  testing::RecordingHooks& hooks_ = engine.hooks;
  ASSERT_TRUE(wait_until(
      [&] {
        return model_->state().signin && model_->state().settings_sync && model_->state().update;
      },
      kLimit))
      << engine.agent.status().text;
  GeneralPane pane(*model_);
  pane.show();
  ASSERT_TRUE(pane.signinSection()->isVisible());

  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    QTest::mouseClick(pane.signinToggle()->toggle(), Qt::LeftButton);
    EXPECT_TRUE(
        config_shows("SignInScreen", on ? std::optional<std::string>("true") : std::nullopt))
        << config_text();
    EXPECT_TRUE(wait_until([&] { return pane.signinToggle()->toggle()->isOn() == on; }, kLimit));

    const bool synced = pane.syncToggle()->toggle()->isOn();
    QTest::mouseClick(pane.syncToggle()->toggle(), Qt::LeftButton);
    EXPECT_TRUE(wait_until([&] { return model_->state().settings_sync->on == !synced; }, kLimit));
  }

  // The engine offers the choice of updates only where it installs them itself; the command is
  // the one the choice sends.
  for (std::string mode : {"off", "auto", "tell"}) {
    SCOPED_TRACE(mode);
    model_->setUpdates(mode);
    EXPECT_TRUE(config_shows(
        "Updates", mode == "tell" ? std::nullopt : std::optional<std::string>('"' + mode + '"')))
        << config_text();
  }

  const std::filesystem::path backup = root() / "home" / "backup.json";
  hooks_.chosen_path = backup.string();
  QTest::mouseClick(testing::shown_button(pane.backupRow(), "Back up\u2026"), Qt::LeftButton);
  EXPECT_TRUE(wait_until(
      [&] { return pane.syncSection()->footer()->text() == "Settings backed up."; }, kLimit))
      << pane.syncSection()->footer()->text().toStdString();
  EXPECT_TRUE(std::filesystem::exists(backup));
}

}  // namespace
}  // namespace veldrune::app
