#include "daemon/linux/drm_connector.hpp"

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A copy of the sysfs layout: card0 with an HDMI connector whose "ddc" link names its bus, a
// DisplayPort connector with its AUX adapter as a child folder, and a laptop panel.
struct FakeSysfs {
  testing::TempDir dir;
  FakeSysfs() {
    auto put = [&](const std::string& file, const std::string& text) {
      ASSERT_TRUE(write_file_atomic(dir / file, text).has_value()) << file;
    };
    fs::create_directories(dir / "card0");
    put("version", "drm 1.1.0\n");
    put("card0-HDMI-A-1/status", "connected\n");
    put("card0-HDMI-A-1/connector_id", "77\n");
    put("card0-HDMI-A-1/edid", std::string("EDID-HDMI"));
    fs::create_directories(dir / "i2c-5");
    fs::create_symlink("../i2c-5", dir / "card0-HDMI-A-1/ddc");
    put("card0-DP-1/status", "connected\n");
    put("card0-DP-1/edid", std::string("EDID-DP"));
    fs::create_directories(dir / "card0-DP-1/i2c-12");
    put("card0-eDP-1/status", "connected\n");
    put("card0-eDP-1/edid", std::string("EDID-PANEL"));
    fs::create_directories(dir / "card0-eDP-1/i2c-3");
    put("card0-VGA-1/status", "disconnected\n");
    put("card0-VGA-1/edid", "");
  }
};

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(DrmConnectors, ListsFoldersWithBusAndEdid) {
  FakeSysfs sysfs;
  auto list = list_drm_connectors(sysfs.dir.path());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "DP-1");
  EXPECT_EQ(list[0].i2c_bus, 12);
  EXPECT_EQ(list[0].connector_id, std::nullopt);
  EXPECT_EQ(list[1].name, "HDMI-A-1");
  EXPECT_EQ(list[1].i2c_bus, 5);
  EXPECT_EQ(list[1].connector_id, 77u);
  EXPECT_EQ(list[1].edid, bytes("EDID-HDMI"));
  EXPECT_TRUE(list[1].connected);
  EXPECT_EQ(list[3].name, "eDP-1");
  EXPECT_FALSE(list[2].connected);  // VGA-1
  EXPECT_EQ(list[2].i2c_bus, std::nullopt);
  EXPECT_TRUE(list_drm_connectors(sysfs.dir / "missing").empty());
}

TEST(DrmConnectors, MatchesRandrOutputs) {
  FakeSysfs sysfs;
  auto list = list_drm_connectors(sysfs.dir.path());
  auto twin = list;  // a second card with an identical monitor on DP-1
  twin.push_back(twin[0]);
  twin.back().name = "DP-2";
  struct Case {
    const char* what;
    const std::vector<DrmConnector>* in;
    std::string output;
    std::optional<std::uint32_t> id;
    Bytes edid;
    const char* want;  // null: no match
  };
  const Case cases[] = {
      {"by connector id", &list, "HDMI-A-0", 77, {}, "HDMI-A-1"},
      {"by edid", &list, "DisplayPort-0", std::nullopt, bytes("EDID-DP"), "DP-1"},
      {"by name, modesetting", &list, "HDMI-1", std::nullopt, {}, "HDMI-A-1"},
      {"by name, intel", &list, "HDMI1", std::nullopt, {}, "HDMI-A-1"},
      {"by name, amd", &list, "DisplayPort-1", std::nullopt, {}, "DP-1"},
      {"unknown id falls back", &list, "eDP1", 999, {}, "eDP-1"},
      {"twin edid falls back to name", &twin, "DP-2", std::nullopt, bytes("EDID-DP"), "DP-2"},
      {"nothing fits", &list, "screen", std::nullopt, bytes("other"), nullptr},
  };
  for (const auto& c : cases) {
    const DrmConnector* got = match_drm_connector(*c.in, c.output, c.id, c.edid);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(got->name, c.want) << c.what;
    }
  }
}

TEST(DrmConnectors, BuiltinPanels) {
  for (const char* name : {"eDP-1", "eDP1", "LVDS-1", "LVDS1", "DSI-1"}) {
    EXPECT_TRUE(is_builtin_connector(name)) << name;
  }
  for (const char* name : {"HDMI-A-1", "DP-1", "DisplayPort-0", "DVI-D-1", "VGA-1", "screen"}) {
    EXPECT_FALSE(is_builtin_connector(name)) << name;
  }
}

TEST(DrmConnectors, CableKinds) {
  struct {
    const char* name;
    std::uint8_t kind;
  } cases[] = {
      {"DP-1", 1},    {"DisplayPort-0", 1}, {"dp2", 1},   {"HDMI-A-1", 2}, {"HDMI-1", 2},
      {"DVI-D-1", 3}, {"DVI-I-2", 3},       {"VGA-1", 4}, {"DPI-1", 0},    {"eDP-1", 0},
      {"LVDS-1", 0},  {"Virtual-1", 0},     {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cable_kind_of_connector(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace veldrune
