#include "daemon/sharing/monitor_check.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/testing/temp_dir.hpp"
#include "daemon/fake_platform.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// One computer of the check: a scripted platform whose monitor may be shared through `folder`.
struct CheckSide {
  CheckSide(const std::filesystem::path& folder, const char* identity) {
    ScopedEnv shared("VELDRUNE_TEST_SHARED_MONITORS", folder.empty() ? nullptr : folder.c_str());
    ScopedEnv monitor("VELDRUNE_TEST_MONITOR", identity);
    ScopedEnv readonly("VELDRUNE_TEST_DDC_READONLY", nullptr);
    platform = std::make_shared<FakePlatform>();
    auto slot = std::make_shared<PlatformSlot<Displays>>(platform);
    check = new_monitor_check(std::make_shared<DisplaysProxy>(slot), platform,
                              [this](const std::string& line) { log.push_back(line); });
    check->follow_limit = std::chrono::milliseconds(300);
    check->follow_poll = std::chrono::milliseconds(20);
  }
  std::uint16_t brightness() { return platform->get_vcp("", 0x10)->current; }

  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<MonitorCheck> check;
  std::vector<std::string> log;
};

// The checking side talks straight to the answering side's handlers, as one peer session.
struct DirectChannel : CheckChannel {
  DirectChannel(MonitorCheck& other, std::uint64_t session) : other(other), session(session) {}
  ~DirectChannel() override { finish_monitor_check(other, session); }  // the session closes
  std::expected<WireMessage, RequestFailure> request(const WireMessage& m,
                                                     std::chrono::milliseconds) override {
    WireMessage reply = m.t == "ddc_begin" ? handle_ddc_begin(other, session, m)
                        : m.t == "ddc_set" ? handle_ddc_set(other, session, m)
                                           : handle_ddc_end(other, session);
    if (reply.t == "err") {
      return std::unexpected(RequestFailure{reply.err.value_or("request refused"), true});
    }
    return reply;
  }
  MonitorCheck& other;
  std::uint64_t session;
};

void connect(CheckSide& checking, CheckSide& answering) {
  checking.check->open =
      [&answering](const PeerInfo&) -> std::expected<std::unique_ptr<CheckChannel>, std::string> {
    return std::make_unique<DirectChannel>(*answering.check, 7);
  };
}

PeerInfo computer(const char* group) {
  PeerInfo p;
  p.node_id = "desk-b";
  p.machine_name = "B";
  p.monitor_group_key = group;
  return p;
}

TEST(MonitorCheck, TwoComputersOnOneMonitorPassAndTheBrightnessIsRestored) {
  for (std::uint16_t start : {50, 100, 0}) {
    SCOPED_TRACE(start);
    TempDir shared;
    CheckSide a(shared.path(), "edid:ACM-1");
    CheckSide b(shared.path(), "edid:ACM-1");
    ASSERT_TRUE(a.platform->set_vcp("", 0x10, start));  // at the ends the steps turn back
    connect(a, b);
    EXPECT_EQ(run_monitor_check(*a.check, computer("edid:ACM-1")), kCheckFollowed);
    EXPECT_EQ(a.brightness(), start);
    EXPECT_FALSE(monitor_check_busy(*a.check));
    EXPECT_FALSE(monitor_check_busy(*b.check));
  }
}

TEST(MonitorCheck, AComputerOnAnotherMonitorFails) {
  CheckSide a({}, "edid:ACM-1");
  CheckSide c({}, "edid:ACM-1");  // announces the same monitor but shows another
  connect(a, c);
  EXPECT_EQ(run_monitor_check(*a.check, computer("edid:ACM-1")), kCheckDidNotFollow);
  ASSERT_FALSE(a.log.empty());
  EXPECT_NE(a.log.back().find("brightness here did not follow"), std::string::npos);
  EXPECT_EQ(a.brightness(), 50);
  EXPECT_EQ(c.brightness(), 50) << "the answering side puts its brightness back";
}

TEST(MonitorCheck, WithoutDdcOnTheOtherSideNobodyCanTell) {
  CheckSide a({}, "edid:ACM-1");
  CheckSide blind({}, "edid:ACM-1");
  blind.check->platform_displays.reset();
  connect(a, blind);
  EXPECT_EQ(run_monitor_check(*a.check, computer("edid:ACM-1")), kCheckUnknown);
  EXPECT_TRUE(a.log.empty()) << "a refusal is not a failure worth a line";
  a.check->open = [](const PeerInfo&) -> std::expected<std::unique_ptr<CheckChannel>, std::string> {
    return std::unexpected(std::string("connection timed out"));
  };
  EXPECT_EQ(run_monitor_check(*a.check, computer("edid:ACM-1")), kCheckUnknown);
  EXPECT_EQ(a.log, std::vector<std::string>{"[MonitorCheck] B: connection timed out"});
}

TEST(MonitorCheck, APeerMovesTheBrightnessOnlyWithinItsWindow) {
  CheckSide b({}, "edid:ACM-1");
  auto set = [&](std::int32_t value, std::uint64_t session = 1) {
    WireMessage m = WireMessage::create("ddc_set");
    m.value = value;
    WireMessage reply = handle_ddc_set(*b.check, session, m);
    return reply.t == "err" ? *reply.err : reply.t;
  };
  EXPECT_EQ(set(51), "not allowed") << "no ddc_begin yet";
  WireMessage begin = WireMessage::create("ddc_begin");
  begin.monitor = "edid:ACM-1";
  WireMessage first = handle_ddc_begin(*b.check, 1, begin);
  EXPECT_EQ(first.t, "ddc");
  EXPECT_EQ(first.value, 50);
  EXPECT_EQ(first.size, 100);
  EXPECT_TRUE(monitor_check_busy(*b.check));
  EXPECT_EQ(set(53), "not allowed");
  EXPECT_EQ(set(47), "not allowed");
  EXPECT_EQ(set(-1), "not allowed");
  EXPECT_EQ(set(52), "ok");
  EXPECT_EQ(b.brightness(), 52);
  EXPECT_EQ(handle_ddc_begin(*b.check, 1, begin).value, 52);
  EXPECT_EQ(set(48), "ok") << "a second ddc_begin keeps the first base";
  for (int i = 2; i < 12; ++i) EXPECT_EQ(set(50 + i % 2), "ok") << i;
  EXPECT_EQ(set(50), "not allowed") << "the 13th set";
  EXPECT_EQ(set(50, 2), "not allowed") << "another session has no window";
  EXPECT_EQ(handle_ddc_end(*b.check, 1).t, "ok");
  EXPECT_EQ(b.brightness(), 50);
  EXPECT_FALSE(monitor_check_busy(*b.check));

  b.platform->set_vcp("", 0x10, 100);
  handle_ddc_begin(*b.check, 3, begin);
  EXPECT_EQ(set(101, 3), "not allowed") << "never above the maximum";
  finish_monitor_check(*b.check, 3);
  EXPECT_EQ(b.brightness(), 100);
}

}  // namespace
}  // namespace veldrune
