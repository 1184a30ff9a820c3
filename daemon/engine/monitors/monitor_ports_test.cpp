#include "daemon/engine/monitors/monitor_ports.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/trust.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/acceptance.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/focus.hpp"
#include "daemon/engine/monitors/monitor_switching.hpp"
#include "daemon/engine/testing/test_engine.hpp"
#include "daemon/fake_platform.hpp"

namespace veldrune {
namespace {

using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;
using Codes = std::vector<std::uint8_t>;

class MonitorPortsTest : public ::testing::Test {
 protected:
  MonitorPortsTest() {
    EngineParts parts = testing::test_engine_parts(dir.path());
    parts.config->value.MachineName = "Mine";
    parts.config->value.DetectedMonitorFingerprint = "mon-1";
    parts.peer_trust = std::make_shared<PeerTrustContext>();
    parts.peer_trust->store = parts.trust;
    parts.peer_trust->own_monitor = [config = parts.config] {
      std::shared_lock lock(config->lock);
      return own_monitor_of(config->value);
    };
    testing::add_quiet_discovery(parts);
    displays = std::make_shared<FakePlatform>();
    parts.platform.displays = displays;
    engine = std::make_shared<Engine>(std::move(parts));
    engine->ports.link.set(MonitorLink{{15, 17, 18}, 1, kCableDp});
  }

  Config config() {
    std::shared_lock lock(engine->config->lock);
    return engine->config->value;
  }
  void configure(const std::function<void(Config&)>& change) {
    std::unique_lock lock(engine->config->lock);
    change(engine->config->value);
  }

  PeerInfo& add_peer(std::string node, std::string name, std::uint8_t cable = kCableUnknown) {
    auto identity = generate_identity();
    PeerInfo p;
    p.node_id = std::move(node);
    p.machine_name = std::move(name);
    p.node_key = identity->public_key_text();
    p.monitor_group_key = "mon-1";
    p.port.cable = cable;
    peers.push_back(p);
    engine->peer_tables.a->upsert_peer(p, {*IpAddress::parse("10.0.0.9"), 54321});
    return peers.back();
  }
  // Trusted by hand as a computer on this monitor.
  void trust(const PeerInfo& p) {
    set_trust(*engine->trust, p.node_id, p.machine_name, p.node_key, false, true);
  }

  std::expected<std::string, std::string> word(const std::string& name, const std::string& arg) {
    return handle_port_command(*engine, name, arg);
  }
  void message(const J& body, const std::string& from) {
    std::string text = json_to_text(body);
    text.insert(text.size() - 1, ",\"from\":\"" + from + "\"");
    std::string kind = read_port_message(*parse_json(text)).kind;
    handle_port_message(*engine, kind, text);
  }

  TempDir dir;
  ScopedEnv no_shared{"VELDRUNE_TEST_SHARED_MONITORS", nullptr};
  ScopedEnv input{"VELDRUNE_TEST_INPUT", "15"};
  std::shared_ptr<FakePlatform> displays;
  std::shared_ptr<Engine> engine;
  std::vector<PeerInfo> peers;
};

TEST_F(MonitorPortsTest, PortSetWord) {
  struct {
    const char* arg;
    std::string answer;
    bool confirmed;
    std::uint8_t code;
  } cases[] = {
      {R"({"code":"17"})", "Saved.", true, 17},
      {R"({"code":300})", "That could not be read.", true, 17},
      {R"({"code":"x","id":"me"})", "That could not be read.", true, 17},
      {R"(nonsense)", "That could not be read.", true, 17},
      {R"({"id":"ME","code":18})", "Saved.", true, 18},
      // Withdrawn, the input is worked out again: only DP 1 fits this computer's DP cable.
      {R"({"code":0})", "Saved.", false, 15},
  };
  for (const auto& c : cases) {
    auto answer = word("port_set", c.arg);
    EXPECT_EQ(answer ? *answer : answer.error(), c.answer) << c.arg;
    EXPECT_EQ(config().MonitorInputConfirmed, c.confirmed) << c.arg;
    EXPECT_EQ(config().MonitorInputCode, c.code) << c.arg;
  }
  // Another computer's input is remembered here, and forgotten with code 0.
  ASSERT_TRUE(word("port_set", R"({"id":"desk-b","code":17})"));
  EXPECT_EQ(config().NodeMonitorInputOverrides, (CodePairs{{"desk-b", 17}}));
  ASSERT_TRUE(word("port_set", R"({"id":"desk-b","code":0})"));
  EXPECT_TRUE(config().NodeMonitorInputOverrides.empty());
}

TEST_F(MonitorPortsTest, PortEmptyWord) {
  ASSERT_TRUE(word("port_set", R"({"code":15})"));
  EXPECT_EQ(word("port_empty", R"({"code":15})").error(), "This computer is on DP 1.");
  EXPECT_EQ(*word("port_empty", R"({"code":18})"), "HDMI 2 is marked as empty.");
  EXPECT_EQ(*word("port_empty", R"({"code":"18","empty":"true"})"), "HDMI 2 is marked as empty.");
  EXPECT_EQ(config().MonitorInputsEmpty, Codes{18});
  EXPECT_EQ(*word("port_empty", R"({"code":16})"), "DP 2 is marked as empty.");
  EXPECT_EQ(config().MonitorInputsEmpty, (Codes{16, 18}));
  EXPECT_EQ(*word("port_empty", R"({"code":18,"empty":false})"), "HDMI 2 can be used again.");
  EXPECT_EQ(config().MonitorInputsEmpty, Codes{16});
  // Another monitor's group is told, not marked here.
  EXPECT_TRUE(word("port_empty", R"({"code":17,"key":"other"})"));
  EXPECT_EQ(config().MonitorInputsEmpty, Codes{16});
  EXPECT_EQ(word("port_empty", R"({"code":0})").error(), "Which input?");
  configure([](Config& c) { c.DetectedMonitorFingerprint.clear(); });
  EXPECT_EQ(word("port_empty", R"({"code":17})").error(),
            "This computer isn't on a monitor it can switch.");
}

TEST_F(MonitorPortsTest, DeductionFollowsTheLinkAndTheEmptyInputs) {
  add_peer("desk-b", "B", kCableHdmi);
  ASSERT_TRUE(word("port_set", R"({"code":15})"));
  EXPECT_EQ(peer_port_status(*engine, "desk-b"), std::nullopt);  // 17 or 18
  ASSERT_TRUE(word("port_empty", R"({"code":18})"));
  EXPECT_EQ(peer_port_status(*engine, "DESK-B"), 17);

  // Unconfirmed here, this computer works out the input the HDMI one leaves.
  ASSERT_TRUE(word("port_set", R"({"code":0})"));
  PortAssignment own = own_port_status(*engine);
  EXPECT_TRUE(own.known);
  EXPECT_EQ(own.sure, kSureDeduced);
  EXPECT_EQ(own.code, 15);

  PeerInfo heartbeat;
  fill_port_announcement(*engine, heartbeat);
  EXPECT_EQ(heartbeat.port.inputs, (Codes{15, 17, 18}));
  EXPECT_EQ(heartbeat.port.sure, kSureDeduced);
  EXPECT_EQ(heartbeat.port.empty, Codes{18});
  EXPECT_EQ(heartbeat.port.live, true);
  EXPECT_EQ(heartbeat.monitor_input_code, 15);
}

TEST_F(MonitorPortsTest, PortMessagesAreHeardOnlyFromTrustedComputersOnThisMonitor) {
  PeerInfo b = add_peer("desk-b", "B");
  PeerInfo c = add_peer("desk-c", "C");
  trust(b);
  configure([](Config& cfg) {
    set_code_pair(cfg.NodeMonitorInputOverrides, "desk-b", 17);
    set_code_pair(cfg.NodeMonitorInputOverrides, "desk-c", 17);
  });
  // Outside desk mode a computer speaks only of itself.
  message(port_set_message("me", 18, "from B"), "desk-b");
  EXPECT_FALSE(config().MonitorInputConfirmed);
  message(port_set_message("desk-c", 18, "from B"), "desk-b");
  // A computer that merely announces this monitor is not heard.
  message(port_set_message("desk-c", 16, "from C"), "desk-c");
  EXPECT_EQ(config().NodeMonitorInputOverrides, (CodePairs{{"desk-b", 17}, {"desk-c", 17}}));
  message(port_set_message("desk-b", 18, "from B"), "desk-b");
  EXPECT_EQ(config().NodeMonitorInputOverrides, (CodePairs{{"desk-b", 18}, {"desk-c", 17}}));

  // port_switch from the trusted computer switches the monitor; from another it does not.
  message(port_switch_message("MON-1", 17), "desk-c");
  EXPECT_EQ(displays->get_vcp("", 0x60)->current, 15);
  message(port_switch_message("mon-1", 17), "desk-b");
  EXPECT_EQ(displays->get_vcp("", 0x60)->current, 17);
  message(port_switch_message("other", 18), "desk-b");
  EXPECT_EQ(displays->get_vcp("", 0x60)->current, 17);
}

TEST_F(MonitorPortsTest, SpaceKeepsATrialOfThisComputer) {
  InputEvent space;
  space.type = InputEvent::kKeyDown;
  space.vk = 0x20;
  pending_port_trial(*engine, "00000000000000aa", "someone-else", 17, 15);
  confirm_trial_switch(*engine, space);
  EXPECT_EQ(trial_node_for_code(*engine, 17), "someone-else");  // not this computer's trial

  pending_port_trial(*engine, "00000000000000bb", "ME", 18, 15);
  EXPECT_EQ(trial_node_for_code(*engine, 18), "ME");
  InputEvent other = space;
  other.vk = 0x41;
  confirm_trial_switch(*engine, other);
  EXPECT_EQ(trial_node_for_code(*engine, 18), "ME");
  confirm_trial_switch(*engine, space);
  EXPECT_EQ(trial_node_for_code(*engine, 18), std::nullopt);
  ASSERT_TRUE(eventually([&] { return config().MonitorInputConfirmed; }));
  EXPECT_EQ(config().MonitorInputCode, 18);
}

TEST_F(MonitorPortsTest, WatchMovesTheFocusToTheComputerOnTheNewInput) {
  PeerInfo b = add_peer("desk-b", "B");
  // Only a computer the user accepted, at the address where it proved its key, is taken to be
  // on an input or tried there; one that only announces this monitor never is.
  add_peer("desk-s", "Stranger");
  trust(b);
  engine->discovery->set_accepted_lookup([this](std::string_view id, std::string_view key) {
    return is_accepted_computer(*engine, id, key);
  });
  engine->discovery->address_proven(b.node_id, b.node_key, *IpAddress::parse("10.0.0.9"));
  ASSERT_TRUE(word("port_set", R"({"code":15})"));
  configure([](Config& c) { set_code_pair(c.NodeMonitorInputOverrides, "desk-b", 17); });
  monitor_watch_pass(*engine);  // the first reading is only noted
  EXPECT_EQ(engine->focus->focus_holder(), std::nullopt);

  displays->set_vcp("", 0x60, 17);
  monitor_watch_pass(*engine);
  EXPECT_EQ(engine->focus->focus_holder(), "desk-b");

  displays->set_vcp("", 0x60, 15);
  monitor_watch_pass(*engine);
  EXPECT_TRUE(engine->focus->focus_is_local());

  // An input nobody is known on, with one accepted computer of unknown input: that one is
  // tried, the stranger beside it is not counted.
  configure([](Config& c) { c.NodeMonitorInputOverrides.clear(); });
  displays->set_vcp("", 0x60, 18);
  monitor_watch_pass(*engine);
  EXPECT_EQ(engine->focus->focus_holder(), "desk-b");
  EXPECT_EQ(trial_node_for_code(*engine, 18), "desk-b");
}

TEST_F(MonitorPortsTest, SwitchingWritesTheTargetsInput) {
  add_peer("desk-b", "B");
  ASSERT_TRUE(word("port_set", R"({"code":15})"));
  configure([](Config& c) { set_code_pair(c.NodeMonitorInputOverrides, "desk-b", 17); });
  switch_to_peer(*engine, "b");  // by machine name
  EXPECT_EQ(displays->get_vcp("", 0x60)->current, 17);
  EXPECT_EQ(engine->focus->focus_holder(), "desk-b");
  switch_to_peer(*engine, "Mine");
  EXPECT_EQ(displays->get_vcp("", 0x60)->current, 15);
  EXPECT_TRUE(engine->focus->focus_is_local());
  switch_to_peer(*engine, "nobody");
  EXPECT_EQ(port_notice(*engine), "nobody isn't online.");
}

}  // namespace
}  // namespace veldrune
