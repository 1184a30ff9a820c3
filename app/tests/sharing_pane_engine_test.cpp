// The Sharing pane's switches against the real engine: each one lands in config.json under
// the setting the engine keeps it as.
#include <QPushButton>

#include "app/panes/sharing_pane.hpp"
#include "app/tests/real_engine.hpp"

namespace veldrune::app {
namespace {

using testing::kLimit;
using testing::RealEngineTest;
using testing::wait_until;

TEST_F(RealEngineTest, EverySharingSwitchChangesItsSettingInTheConfigFile) {
  testing::EngineModel engine(program_);
  ASSERT_TRUE(engine.started()) << engine.agent.status().text;
  SharingPane pane(engine.model);
  pane.show();
  auto written = [&](const std::string& key, bool on) {
    return wait_until(
        [&] {
          return config_text().find("\"" + key + "\": " + (on ? "true" : "false")) !=
                 std::string::npos;
        },
        kLimit);
  };

  std::vector<std::string> keys;
  for (PolicyToggle* toggle : pane.findChildren<PolicyToggle*>()) {
    if (!toggle->isVisibleTo(&pane)) continue;
    keys.push_back(toggle->setting());
    SCOPED_TRACE(toggle->setting());
    ASSERT_TRUE(toggle->toggle()->isEnabled());
    bool was = toggle->toggle()->isOn();
    for (bool on : {!was, was}) {
      // A switch waits while the engine restarts for a change (its controls are disabled
      // then, and nothing is sent).
      ASSERT_TRUE(wait_until([&] { return engine.model.engineAnswers(); }, kLimit));
      toggle->toggle()->click();
      EXPECT_EQ(toggle->toggle()->isOn(), on);  // shown at once
      EXPECT_TRUE(written(toggle->setting(), on)) << config_text();
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"ShareLocalInput", "AllowRemoteMouseControl",
                                            "AllowRemoteKeyboardControl", "HideInactivePointer",
                                            "EnableSmartClipboard"}));

  // The multi-paired keyboard mark, once set, is cleared by "Not any more".
  engine.model.setMultiPairedKeyboard(true);
  ASSERT_TRUE(wait_until([&] { return pane.keyboardSection()->isVisibleTo(&pane); }, kLimit));
  EXPECT_TRUE(written("MultiPairedKeyboard", true)) << config_text();
  pane.keyboardSection()->findChild<QPushButton*>()->click();
  EXPECT_TRUE(written("MultiPairedKeyboard", false)) << config_text();
  EXPECT_TRUE(wait_until([&] { return !pane.keyboardSection()->isVisibleTo(&pane); }, kLimit));
}

}  // namespace
}  // namespace veldrune::app
