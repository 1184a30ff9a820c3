#include "daemon/fake_monitor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing/temp_dir.hpp"
#include "daemon/fake_platform.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

const VcpTable kStartTable = {{0x60, {15, 255}}, {0x10, {50, 100}}};

TEST(FakeVcpTable, EnginesOnOneMonitorShareItsFeatures) {
  TempDir folder;
  FakeVcpTable a(kStartTable, folder.path(), "edid:DEL-1");
  FakeVcpTable b({{0x60, {17, 255}}}, folder.path(), "edid:DEL-1");
  FakeVcpTable elsewhere(kStartTable, folder.path(), "edid:DEL-2");
  FakeVcpTable alone(kStartTable, "", "edid:DEL-1");

  // The first engine to touch the file brings the monitor's starting table.
  EXPECT_EQ(a.get(0x60), (VcpValue{15, 255}));
  EXPECT_EQ(b.get(0x10), (VcpValue{50, 100}));
  ASSERT_TRUE(b.set(0x60, 17));
  EXPECT_EQ(a.get(0x60), (VcpValue{17, 255}));
  ASSERT_TRUE(a.set(0x10, 48));
  EXPECT_EQ(b.get(0x10), (VcpValue{48, 100}));
  EXPECT_EQ(elsewhere.get(0x60), (VcpValue{15, 255}));
  EXPECT_EQ(alone.get(0x10), (VcpValue{50, 100}));
  EXPECT_EQ(b.get(0xD6), std::nullopt);
}

TEST(FakeVcpTable, ConcurrentWritersLoseNothing) {
  TempDir folder;
  FakeVcpTable a(kStartTable, folder.path(), "m");
  FakeVcpTable b(kStartTable, folder.path(), "m");
  constexpr std::uint16_t kRounds = 100;
  std::thread one([&] {
    for (std::uint16_t i = 1; i <= kRounds; ++i) ASSERT_TRUE(a.set(0x10, i));
  });
  std::thread two([&] {
    for (std::uint16_t i = 1; i <= kRounds; ++i) ASSERT_TRUE(b.set(0x60, i));
  });
  one.join();
  two.join();
  EXPECT_EQ(a.get(0x60), (VcpValue{kRounds, 255}));
  EXPECT_EQ(b.get(0x10), (VcpValue{kRounds, 100}));
}

TEST(FakeVcpTable, FileText) {
  VcpTable table = {{0x10, {50, 100}}, {0x60, {17, 255}}};
  EXPECT_EQ(vcp_table_text(table), "16 50 100\n96 17 255\n");
  EXPECT_EQ(read_vcp_table_text("16 50 100\n96 17 255\n"), table);
  EXPECT_EQ(read_vcp_table_text("16 50\n300 1 2\nx y z\n 96  17 255 \n16 50 100 7\n"),
            (VcpTable{{0x60, {17, 255}}}));
}

TEST(FakeVcpTable, TwoFakePlatformsOnTheSharedMonitor) {
  TempDir folder;
  ScopedEnv shared("VELDRUNE_TEST_SHARED_MONITORS", folder.path().c_str());
  ScopedEnv identity("VELDRUNE_TEST_MONITOR", "edid:ACME-17");
  ScopedEnv input("VELDRUNE_TEST_INPUT", "15");
  FakePlatform a;
  FakePlatform b;
  EXPECT_TRUE(a.set_vcp("", 0x60, 17));
  EXPECT_EQ(b.get_vcp("FAKE1", 0x60), (VcpValue{17, 255}));
  EXPECT_EQ(b.get_vcp("FAKE2", 0x60), std::nullopt);
}

}  // namespace
}  // namespace veldrune
