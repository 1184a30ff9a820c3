#include "daemon/engine/monitors/monitor_identities.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A base block of maker "DEL", product 0xA0B1 and the serial number.
Bytes edid(std::uint32_t serial) {
  Bytes e(128, 0);
  e[8] = 0x10, e[9] = 0xAC, e[10] = 0xB1, e[11] = 0xA0;
  for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  return e;
}

MonitorInfo monitor(std::string id, std::string identity, std::string model_key) {
  MonitorInfo m;
  m.id = std::move(id);
  m.identity = std::move(identity);
  m.model_key = std::move(model_key);
  return m;
}

TEST(MonitorIdentities, EntriesFromTheDisplaysLayer) {
  const std::vector<MonitorInfo> monitors = {
      monitor("1", "edid:DEL-A0B1-01020304", "model:DELLU2415"),
      monitor("2", "", "model:BUILTIN"),
      monitor("3", "edid:DEL-A0B1", "model:DELLU2415"),
      monitor("4", "", ""),
  };
  const std::vector<MonitorEntry> want = {{"edid:DEL-A0B1-01020304", true, "1"},
                                          {"model:BUILTIN", false, "2"},
                                          {"edid:DEL-A0B1", false, "3"}};
  EXPECT_EQ(monitor_entries(monitors), want);
  EXPECT_TRUE(is_sure_identity("edid:AB12-C_9-XYZ"));
  EXPECT_FALSE(is_sure_identity("edid:DEL-A0B1"));
  EXPECT_FALSE(is_sure_identity("model:A-B-C"));
}

TEST(MonitorIdentities, EntriesFromConnectorEdids) {
  testing::TempDir drm;
  auto put = [&](const std::string& connector, const Bytes& bytes) {
    std::filesystem::create_directories(drm / connector);
    ASSERT_TRUE(
        write_file_atomic(drm / connector / "edid", std::string(bytes.begin(), bytes.end())));
  };
  put("card0-HDMI-A-1", edid(0x01020304));
  put("card0-DP-1", edid(0));
  put("card0-DP-2", edid(0x01020304));  // the same monitor on two connectors
  put("card0-eDP-1", Bytes(15, 1));     // too short for an identity
  put("card0-VGA-1", {});               // nothing connected
  std::filesystem::create_directories(drm / "version");
  auto edids = connector_edids(drm.path());
  ASSERT_EQ(edids.size(), 4u);
  const std::vector<MonitorEntry> want = {{"edid:DEL-A0B1", false, ""},
                                          {"edid:DEL-A0B1-01020304", true, ""}};
  EXPECT_EQ(edid_entries(edids), want);
  EXPECT_TRUE(connector_edids(drm / "missing").empty());
}

TEST(MonitorIdentities, OrderApplyAndStartLine) {
  std::vector<MonitorEntry> entries = {{"model:BUILTIN", false, "1"},
                                       {"edid:DEL-A0B1-01020304", true, "2"},
                                       {"edid:LG-0001-00000001", true, "3"}};
  auto ordered = entries;
  order_monitor_entries(ordered, std::nullopt);
  EXPECT_EQ(ordered[0].display_id, "2");
  EXPECT_EQ(ordered[1].display_id, "3");
  EXPECT_EQ(ordered[2].display_id, "1");
  order_monitor_entries(ordered, std::string("1"));
  EXPECT_EQ(ordered[0].display_id, "1") << "the target first even without a serial";

  Config config = Config::defaults();
  config.MachineName = "Desk A";
  config.NodeId = "desk-a-123456";
  MonitorIdentityRecord record = apply_monitor_entries(config, ordered);
  EXPECT_EQ(config.DetectedMonitorFingerprint, "model:BUILTIN");
  EXPECT_FALSE(config.IsDetectedMonitorFingerprintVerified);
  EXPECT_EQ(config.detected_monitor_keys,
            (std::vector<std::string>{"edid:DEL-A0B1-01020304", "edid:LG-0001-00000001"}));
  EXPECT_EQ(record.labels,
            (std::vector<std::string>{"model:BUILTIN (no serial)", "edid:DEL-A0B1-01020304",
                                      "edid:LG-0001-00000001"}));
  EXPECT_EQ(start_line(config, record),
            "Veldrune agent Desk A (desk-a-123456) on linux " + machine_architecture() +
                "; monitors: model:BUILTIN (no serial), edid:DEL-A0B1-01020304, "
                "edid:LG-0001-00000001; group: model:BUILTIN");
  config.MonitorGroupOverride = "  desk-7 ";
  EXPECT_EQ(start_line(config, MonitorIdentityRecord{}),
            "Veldrune agent Desk A (desk-a-123456) on linux " + machine_architecture() +
                "; monitors: ; group: desk-7");
  EXPECT_FALSE(machine_architecture().empty());
}

}  // namespace
}  // namespace veldrune
