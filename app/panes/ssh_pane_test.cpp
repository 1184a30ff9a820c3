// The SSH pane: which parts show for the policy, the switch and the peers, what each peer row
// says and offers, and what its buttons and the switch send.
#include "app/panes/ssh_pane.hpp"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "app/testing/model_fixture.hpp"
#include "app/testing/widgets.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;

Json peer(const std::string& id, const std::string& name, bool ready, Json more = Json::object()) {
  Json p = {{"node_id", id},
            {"machine_name", name},
            {"alias", id},
            {"state", ready ? "Ready" : "Waiting"},
            {"ready", ready}};
  p.update(more);
  return p;
}

class SshPaneTest : public testing::ModelFixture {
 protected:
  void open(const std::function<void(Json&)>& edit) {
    load(edit);
    pane = std::make_unique<SshPane>(model_);
    pane->show();
  }
  std::unique_ptr<SshPane> pane;
};

TEST_F(SshPaneTest, PartsFollowThePolicyTheSwitchAndThePeers) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    bool note, toggle_enabled, problem, computers;
  };
  auto policy = [](bool value) {
    return [value](Json& doc) {
      doc["settings_policy"]["settings"]["AllowSsh"] = {{"value", value}, {"locked", true}};
    };
  };
  const std::vector<Case> cases = {
      {"locked off by policy", policy(false), true, false, false, true},
      {"locked on by policy", policy(true), false, true, false, true},
      {"on without peers",
       [](Json& doc) {
         doc.erase("settings_policy");
         doc["ssh"]["peers"] = Json::array();
       },
       false, true, false, false},
      {"off with peers",
       [](Json& doc) {
         doc.erase("settings_policy");
         doc["ssh"]["enabled"] = false;
       },
       false, true, false, false},
      {"a problem, off",
       [](Json& doc) {
         doc.erase("settings_policy");
         doc["ssh"]["enabled"] = false;
         doc["ssh"]["problem"] = "Install an SSH server: sudo apt install openssh-server";
       },
       false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.edit);
    EXPECT_EQ(pane->managedNote()->isVisible(), c.note);
    EXPECT_EQ(pane->enabledRow()->toggle()->isEnabled(), c.toggle_enabled);
    EXPECT_EQ(pane->enabledRow()->lineCount(), c.note ? 2u : 1u);
    EXPECT_EQ(pane->problemRow()->isVisible(), c.problem);
    EXPECT_EQ(pane->computersSection()->isVisible(), c.computers);
  }
  EXPECT_EQ(pane->problemRow()->title()->text(),
            "Install an SSH server: sudo apt install openssh-server");
}

TEST_F(SshPaneTest, PeerRowsSayWhereSshReachesAndOfferButtonsOnlyWhenReady) {
  open([](Json& doc) {
    doc.erase("settings_policy");
    doc["ssh"]["peers"] = {
        peer("office-mac", "Office", true,
             {{"os", "macos"}, {"user", "ann"}, {"address", "192.0.2.5"}, {"port", 2222}}),
        peer("lab", "Lab", false, {{"os", "plan9"}, {"address", "192.0.2.6"}, {"port", 22}}),
        peer("far", "Far", false, {{"user", "bob"}}),
    };
  });
  struct Case {
    std::string id;
    QString title_has;
    bool os_shown;
    std::vector<QString> lines;
    bool buttons;
  };
  const std::vector<Case> cases = {
      {"office-mac", "Office", true, {"Ready", "ann@192.0.2.5 port 2222"}, true},
      {"lab", "Lab", false, {"Waiting", "@192.0.2.6"}, false},
      {"far", "Far", false, {"Waiting"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    FormRow* row = pane->peerRow(c.id);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->title()->text().startsWith(c.title_has));
    EXPECT_EQ(row->title()->text().contains("&nbsp;&nbsp;<span"), c.os_shown);
    ASSERT_EQ(row->lineCount(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(row->line(i)->text(), c.lines[i]);
    EXPECT_EQ(testing::shown_button(row, "Copy") != nullptr, c.buttons);
    EXPECT_EQ(testing::shown_button(row, "Open terminal") != nullptr, c.buttons);
  }
  EXPECT_TRUE(pane->peerRow("office-mac")->title()->text().endsWith(">Mac</span>"));

  QTest::mouseClick(testing::shown_button(pane->peerRow("office-mac"), "Copy"), Qt::LeftButton);
  EXPECT_EQ(hooks_.clipboard, "ssh office-mac");
  EXPECT_EQ(pane->mainSection()->footer()->text(), "Copied: ssh office-mac");
  QTest::mouseClick(testing::shown_button(pane->peerRow("office-mac"), "Open terminal"),
                    Qt::LeftButton);
  EXPECT_EQ(hooks_.calls.back(), "terminal office-mac");

  QTest::mouseClick(pane->computersHeader()->button(), Qt::LeftButton);
  EXPECT_EQ(pane->mainSection()->footer()->text(), "Copied 2 entries for ~/.ssh/config.");
  EXPECT_EQ(hooks_.clipboard,
            "Host office-mac\n    HostName 192.0.2.5\n    User ann\n    Port 2222\n"
            "Host lab\n    HostName 192.0.2.6\n");
  EXPECT_TRUE(commands_.lines.empty());
}

TEST_F(SshPaneTest, TheSwitchAsksAndWaitsForTheEngine) {
  open([](Json& doc) { doc.erase("settings_policy"); });
  QTest::mouseClick(pane->enabledRow()->toggle(), Qt::LeftButton);
  ASSERT_EQ(commands_.lines.size(), 1u);
  EXPECT_TRUE(commands_.lines[0].starts_with(R"(ssh_disable:{"rid":")")) << commands_.lines[0];
  EXPECT_TRUE(pane->enabledRow()->toggle()->isOn());
  EXPECT_EQ(pane->mainSection()->footer()->text(), "Turning off\u2026");
  // The engine's refusal shows in the footer; the switch keeps the engine's value.
  const std::string rid = *model_.pending(Model::Pending::ssh);
  load([&](Json& doc) {
    doc.erase("settings_policy");
    doc["results"][rid] = {{"ok", false}, {"message", "Not now."}};
  });
  EXPECT_EQ(pane->mainSection()->footer()->text(), "Not now.");
  EXPECT_TRUE(pane->enabledRow()->toggle()->isOn());
  clock_.advance(6s);
  EXPECT_FALSE(pane->mainSection()->footer()->isVisible());
}

}  // namespace
}  // namespace veldrune::app
