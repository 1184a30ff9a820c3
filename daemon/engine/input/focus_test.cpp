#include "daemon/engine/input/focus.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

struct Fixture {
  Fixture() {
    tables = {PeerTable::create(utc_now_ticks, false), PeerTable::create(utc_now_ticks, false)};
    FocusContext context;
    context.self = [] { return FocusSelf{"desk-a", "Desk A", true}; };
    context.input_port = [] { return 40000; };
    context.tables = tables;
    context.accepted = [this](const PeerInfo& p) { return p.node_id != refused; };
    context.broadcast = [this](const J& message) { sent.push_back(json_to_text(message)); };
    focus = std::make_unique<FocusManager>(std::move(context));
    focus->add_listener([this](const FocusEvent& e) { heard.push_back(e); });
  }
  void discover(const std::string& node_id, bool table_a, bool signin = false) {
    PeerInfo p;
    p.node_id = node_id;
    p.input_port = 54322;
    p.signin = signin;
    (table_a ? tables.a : tables.b)->upsert_peer(p, {IpAddress::v4(10, 0, 0, 2), 54321});
  }
  FocusClaim claim(const std::string& node_id) {
    FocusClaim c = default_focus_claim(0);
    c.claimer_node_id = node_id;
    return c;
  }
  PeerTables tables;
  std::string refused = "stranger";  // the one computer this one does not accept
  std::vector<std::string> sent;
  std::vector<FocusEvent> heard;
  std::unique_ptr<FocusManager> focus;
};

TEST(FocusManager, OwnClaimsAlwaysGoOutAndNotify) {
  Fixture f;
  f.focus->set_address_provider([](Ticks) { return IpAddress::v4(10, 0, 0, 1); });
  f.focus->broadcast_focus_claim(17);
  f.focus->broadcast_focus_claim(17);
  ASSERT_EQ(f.sent.size(), 2u) << "also when this computer held the focus already";
  EXPECT_EQ(f.heard.size(), 2u);
  EXPECT_NE(f.sent[0].find(R"("claimer_node_id":"desk-a")"), std::string::npos) << f.sent[0];
  EXPECT_NE(f.sent[0].find(R"("requested_monitor_input_code":17,"claimer_ip":"10.0.0.1",)"
                           R"("claimer_port":40000)"),
            std::string::npos)
      << f.sent[0];
  EXPECT_TRUE(f.focus->focus_is_local());
  EXPECT_EQ(f.focus->focus_holder(), "desk-a");
  EXPECT_EQ(f.heard[0], (FocusEvent{"desk-a", std::nullopt, true, kFocusLocal, 17}));
}

TEST(FocusManager, ClaimsReleasesAndTheHeartbeatRecheck) {
  Fixture f;
  // Not yet discovered: the holder without an endpoint; its heartbeat completes it.
  f.focus->handle_focus_message(f.claim("desk-b"));
  ASSERT_EQ(f.heard.size(), 1u);
  EXPECT_EQ(f.heard.back().kind, kFocusNone);
  f.discover("desk-b", true);
  PeerInfo record;
  record.node_id = "desk-b";
  record.monitor_input_code = 18;
  f.focus->recheck_focus_holder(record);
  ASSERT_EQ(f.heard.size(), 2u);
  EXPECT_EQ(f.heard.back(), (FocusEvent{"desk-b", SocketAddress{IpAddress::v4(10, 0, 0, 2), 54322},
                                        false, kFocusShare, 18}));
  f.focus->recheck_focus_holder(record);
  f.focus->handle_focus_message(f.claim("desk-b"));
  EXPECT_EQ(f.heard.size(), 2u) << "nothing changed: nobody is told";
  EXPECT_TRUE(f.sent.empty()) << "claims applied here are not broadcast by the manager";
  EXPECT_FALSE(f.focus->focus_is_local());

  f.focus->handle_focus_release("desk-c");
  EXPECT_EQ(f.focus->focus_holder(), "desk-b");
  f.focus->handle_focus_release("DESK-B");
  EXPECT_EQ(f.focus->focus_holder(), std::nullopt);
  EXPECT_EQ(f.heard.size(), 2u) << "a release tells no listener";

  // The other table counts only for a computer at its sign-in screen.
  f.discover("desk-c", false);
  f.focus->handle_focus_message(f.claim("desk-c"));
  EXPECT_EQ(f.heard.back().endpoint, std::nullopt);
  f.discover("desk-d", false, true);
  f.focus->handle_focus_message(f.claim("desk-d"));
  EXPECT_TRUE(f.heard.back().endpoint.has_value());
}

TEST(FocusManager, NothingGoesToAComputerNotAcceptedAndTheFocusComesBackWhenAsked) {
  Fixture f;
  f.discover("stranger", true);
  f.focus->handle_focus_message(f.claim("stranger"));
  ASSERT_EQ(f.heard.size(), 1u);
  EXPECT_EQ(f.heard.back(), (FocusEvent{"stranger", std::nullopt, false, kFocusNone, 15}))
      << "the holder, with no endpoint: this computer's input stays here";
  PeerInfo record;
  record.node_id = "stranger";
  f.focus->recheck_focus_holder(record);
  EXPECT_EQ(f.heard.size(), 1u) << "its heartbeats change nothing";

  f.discover("desk-b", true);
  f.focus->handle_focus_message(f.claim("desk-b"));
  ASSERT_EQ(f.heard.back().kind, kFocusShare);
  EXPECT_FALSE(f.focus->take_focus_back_from("desk-c")) << "not the holder";
  EXPECT_TRUE(f.focus->take_focus_back_from("DESK-B"));
  EXPECT_EQ(f.heard.back(), (FocusEvent{"desk-a", std::nullopt, true, kFocusLocal, 0}));
  EXPECT_TRUE(f.focus->focus_is_local());
  EXPECT_TRUE(f.sent.empty()) << "the others are not told";
}

}  // namespace
}  // namespace veldrune
