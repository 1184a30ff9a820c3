#include "daemon/linux/ddc.hpp"

#include <gtest/gtest.h>

#include "daemon/linux/testing/fake_ddc_monitor.hpp"

namespace veldrune {
namespace {

using testing::FakeDdcMonitor;
using testing::RecordedWaits;
using Bytes = std::vector<std::uint8_t>;
using Fault = FakeDdcMonitor::Fault;

TEST(DdcMessages, FramingAndChecksums) {
  EXPECT_EQ(vcp_get_message(0x10), (Bytes{0x51, 0x82, 0x01, 0x10, 0xAC}));
  EXPECT_EQ(vcp_get_message(0x60), (Bytes{0x51, 0x82, 0x01, 0x60, 0xDC}));
  EXPECT_EQ(vcp_set_message(0x10, 0x0032), (Bytes{0x51, 0x84, 0x03, 0x10, 0x00, 0x32, 0x9A}));
  EXPECT_EQ(vcp_set_message(0x60, 0x1234), (Bytes{0x51, 0x84, 0x03, 0x60, 0x12, 0x34, 0xFE}));
}

TEST(DdcMessages, ReplyValidation) {
  const Bytes good = FakeDdcMonitor::make_reply(0x10, 0, {0x0132, 0x0264});
  auto changed = [&](std::size_t at, std::uint8_t to) {
    Bytes r = good;
    r[at] = to;
    return r;
  };
  Bytes longer = good;
  longer.push_back(0xEE);
  struct Case {
    const char* what;
    Bytes reply;
    std::optional<VcpValue> want;
  };
  const Case cases[] = {
      {"valid", good, VcpValue{0x0132, 0x0264}},
      {"trailing byte", longer, VcpValue{0x0132, 0x0264}},
      {"known monitor reply",
       {0x6E, 0x88, 0x02, 0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x32, 0xF2},
       VcpValue{50, 100}},
      {"ten bytes", Bytes(good.begin(), good.end() - 1), std::nullopt},
      {"empty", {}, std::nullopt},
      {"null message", {0x6E, 0x80, 0xBE, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"wrong source", changed(0, 0x6F), std::nullopt},
      {"wrong opcode", changed(2, 0x03), std::nullopt},
      {"unsupported", FakeDdcMonitor::make_reply(0x10, 0x01, {}), std::nullopt},
      {"other feature", FakeDdcMonitor::make_reply(0x12, 0, {1, 2}), std::nullopt},
      {"bad checksum", changed(10, good[10] ^ 0x80), std::nullopt},
      {"corrupted value", changed(9, good[9] ^ 0x01), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vcp_reply(c.reply, 0x10), c.want) << c.what;
}

TEST(DdcRead, AttemptsAndWaits) {
  struct Case {
    const char* what;
    std::uint8_t code;
    std::deque<Fault> faults;
    bool bus_fails;
    std::optional<VcpValue> want;
    std::vector<int> waits;
    int requests;
  };
  const std::vector<int> all_failed = {40, 40, 60, 40, 80, 40};
  const Case cases[] = {
      {"first reply good", 0x10, {}, false, VcpValue{50, 100}, {40}, 1},
      {"bad checksum, then good",
       0x10,
       {Fault::kBadChecksum},
       false,
       VcpValue{50, 100},
       {40, 40, 60},
       2},
      {"read error, null, then good",
       0x60,
       {Fault::kReadFails, Fault::kNullMessage},
       false,
       VcpValue{0x0F, 0x12},
       {40, 40, 60, 40, 80},
       3},
      {"three bad replies",
       0x10,
       {Fault::kShortReply, Fault::kWrongCode, Fault::kNullMessage},
       false,
       std::nullopt,
       all_failed,
       3},
      {"unsupported feature", 0xDF, {}, false, std::nullopt, all_failed, 3},
      {"nothing on the bus", 0x10, {}, true, std::nullopt, {40, 40, 40}, 0},
  };
  for (const auto& c : cases) {
    FakeDdcMonitor monitor;
    monitor.faults = c.faults;
    monitor.bus_fails = c.bus_fails;
    RecordedWaits waits;
    EXPECT_EQ(ddc_read_vcp(monitor, c.code, waits.sleep()), c.want) << c.what;
    EXPECT_EQ(waits.waits_ms, c.waits) << c.what;
    EXPECT_EQ(monitor.get_requests(), c.requests) << c.what;
    EXPECT_EQ(monitor.reads, c.bus_fails ? 0 : c.requests) << c.what;
    EXPECT_EQ(monitor.set_messages(), 0) << c.what;
  }
}

TEST(DdcWrite, SetsThenPauses) {
  FakeDdcMonitor monitor;
  RecordedWaits waits;
  EXPECT_TRUE(ddc_write_vcp(monitor, kVcpInputSource, 0x11, waits.sleep()));
  EXPECT_EQ(waits.waits_ms, std::vector<int>{50});
  ASSERT_EQ(monitor.written.size(), 1u);
  EXPECT_EQ(monitor.written[0], vcp_set_message(kVcpInputSource, 0x11));
  EXPECT_EQ(ddc_read_vcp(monitor, kVcpInputSource, waits.sleep()), (VcpValue{0x11, 0x12}));

  FakeDdcMonitor absent;
  absent.bus_fails = true;
  RecordedWaits absent_waits;
  EXPECT_FALSE(ddc_write_vcp(absent, kVcpBrightness, 10, absent_waits.sleep()));
  EXPECT_EQ(absent_waits.waits_ms, std::vector<int>{50});
}

TEST(DdcCapabilities, FragmentFraming) {
  EXPECT_EQ(capabilities_request_message(0), (Bytes{0x51, 0x83, 0xF3, 0x00, 0x00, 0x4F}));
  EXPECT_EQ(capabilities_request_message(0x0120), (Bytes{0x51, 0x83, 0xF3, 0x01, 0x20, 0x6E}));
  // "(prot" at offset 0, as a monitor sends it.
  const Bytes good = {0x6E, 0x88, 0xE3, 0x00, 0x00, '(', 'p', 'r', 'o', 't', 0x00};
  Bytes fixed = good;
  std::uint8_t sum = 0x50;
  for (std::size_t i = 0; i + 1 < fixed.size(); ++i) sum ^= fixed[i];
  fixed.back() = sum;
  auto changed = [&](std::size_t at, std::uint8_t to) {
    Bytes r = fixed;
    r[at] = to;
    return r;
  };
  Bytes end = {0x6E, 0x83, 0xE3, 0x00, 0x20};
  sum = 0x50;
  for (auto b : end) sum ^= b;
  end.push_back(sum);
  EXPECT_EQ(parse_capabilities_reply(fixed, 0), (Bytes{'(', 'p', 'r', 'o', 't'}));
  EXPECT_EQ(parse_capabilities_reply(end, 0x20), Bytes{});
  struct {
    const char* what;
    Bytes reply;
    std::uint16_t offset;
  } refused[] = {
      {"other offset", fixed, 0x20},
      {"bad checksum", changed(10, fixed[10] ^ 0x40), 0},
      {"cut short", Bytes(fixed.begin(), fixed.end() - 1), 0},
      {"a get reply", FakeDdcMonitor::make_reply(0x10, 0, {1, 2}), 0},
      {"null message", {0x6E, 0x80, 0xBE, 0, 0, 0}, 0},
      {"length beyond 32 data bytes", changed(1, 0x80 | 36), 0},
      {"no length bit", changed(1, 0x08), 0},
      {"empty", {}, 0},
  };
  for (const auto& c : refused)
    EXPECT_EQ(parse_capabilities_reply(c.reply, c.offset), std::nullopt) << c.what;
}

TEST(DdcCapabilities, ReadsEveryFragment) {
  std::string long_text =
      "(prot(monitor)type(LCD)model(U2720Q)cmds(01 02 03 07 0C E3 F3)"
      "vcp(02 04 05 08 10 12 14(05 08 0B) 16 18 1A 52 60(0F 10 11 12 1B) AC AE"
      " B2 B6 C6 C8 C9 D6(01 04 05) DC(00 03 05) DF E0 E1 E2(00 1D) F0(00 08)"
      " F1 F2 FD)mccs_ver(2.1)mswhql(1))";
  struct {
    const char* what;
    std::string text;
    std::deque<Fault> faults;
    bool bus_fails;
    std::optional<std::string> want;
  } cases[] = {
      {"long string in fragments", long_text, {}, false, long_text},
      {"trailing NUL dropped", std::string("(vcp(60(0F)))\0", 14), {}, false, "(vcp(60(0F)))"},
      {"a garbled fragment is asked again",
       long_text,
       {Fault::kNone, Fault::kBadChecksum, Fault::kShortReply},
       false,
       long_text},
      {"a fragment that never arrives intact",
       long_text,
       {Fault::kNone, Fault::kBadChecksum, Fault::kNullMessage, Fault::kReadFails},
       false,
       std::nullopt},
      {"a string that never ends", std::string(kMaxCapabilities + 1, 'x'), {}, false, std::nullopt},
      {"nothing on the bus", long_text, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeDdcMonitor monitor;
    monitor.capabilities = c.text;
    monitor.faults = c.faults;
    monitor.bus_fails = c.bus_fails;
    RecordedWaits waits;
    EXPECT_EQ(ddc_read_capabilities(monitor, waits.sleep()), c.want) << c.what;
    EXPECT_EQ(monitor.set_messages(), 0) << c.what;
  }
  FakeDdcMonitor monitor;
  RecordedWaits waits;
  ASSERT_TRUE(ddc_read_capabilities(monitor, waits.sleep()));
  // Each fragment is waited for 50 ms before it is read.
  EXPECT_EQ(waits.waits_ms, std::vector<int>(monitor.reads, 50));
}

TEST(DdcCapabilities, InputSourceValues) {
  using Codes = std::vector<std::uint8_t>;
  struct {
    const char* caps;
    Codes want;
  } cases[] = {
      {"(prot(monitor)vcp(02 10 60(0F 11 12) B6)mccs_ver(2.1))", {0x0F, 0x11, 0x12}},
      {"(vcp(10 60 ( 1b 0f ) 62))", {0x1B, 0x0F}},
      {"(vcp(0210(0103)60(0F1112)))", {0x0F, 0x11, 0x12}},
      {"(vcp(60(1 3 F 11)))", {0x01, 0x03, 0x0F, 0x11}},
      {"(VCP(60(0F 0F 00 11)))", {0x0F, 0x11}},
      {"(vcpname(60(Inputs))vcp(60(11 12)))", {0x11, 0x12}},
      {"(vcp(10 12))", {}},
      {"(vcp(60))", {}},
      {"(model(vcp(60(0F))))", {}},
      {"(vcp(60(0F 11", {}},
      {"(vcp(60(0F 11) 62", {}},
      {"(vcp(60(0F 1))", {0x0F, 0x01}},
      {"(vcp(60(0F G1)))", {}},
      {"(vcp(60(0F 111)))", {}},
      {"(vcp((0F)))", {}},
      {"))vcp(60(0F))", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capability_values(c.caps, kVcpInputSource), c.want) << c.caps;
  EXPECT_EQ(capability_values("(vcp(14(05 08) 60(0F)))", 0x14), (Codes{0x05, 0x08}));
  std::string huge = "(vcp(60(0F 11)";
  for (int i = 0; i < 100000; ++i) huge += " 10";
  EXPECT_EQ(capability_values(huge, kVcpInputSource), Codes{});
}

TEST(DdcProbeCache, ProbesEachDisplayOnce) {
  DdcProbeCache cache;
  RecordedWaits waits;
  FakeDdcMonitor answering;
  FakeDdcMonitor silent;
  silent.bus_fails = true;

  EXPECT_TRUE(cache.probe("1", answering, waits.sleep()));
  EXPECT_FALSE(cache.probe("2", silent, waits.sleep()));
  const auto traffic = waits.waits_ms;
  EXPECT_TRUE(cache.probe("1", answering, waits.sleep()));
  EXPECT_FALSE(cache.probe("2", silent, waits.sleep()));
  EXPECT_EQ(waits.waits_ms, traffic);  // no second probe: no waits, no messages
  EXPECT_EQ(answering.get_requests(), 1);
  EXPECT_EQ(answering.written[0], vcp_get_message(kVcpBrightness));
  EXPECT_EQ(cache.remembered("2"), false);
  EXPECT_EQ(cache.remembered("3"), std::nullopt);
}

}  // namespace
}  // namespace veldrune
