// The kernel's view of a display output (/sys/class/drm/cardN-NAME): its EDID, its I2C bus
// for DDC/CI and its id, and how a RandR output is matched to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune {

struct DrmConnector {
  std::string name;                           // "HDMI-A-1", without the "cardN-" prefix
  std::optional<std::uint32_t> connector_id;  // from "connector_id" when the kernel has it
  std::vector<std::uint8_t> edid;             // empty when nothing is connected
  std::optional<int> i2c_bus;                 // N of /dev/i2c-N, from "ddc" or an i2c-N folder
  bool connected = false;
};

inline constexpr std::string_view kDrmClassRoot = "/sys/class/drm";

// Every connector folder under the root, in name order; empty when the root is missing.
std::vector<DrmConnector> list_drm_connectors(
    const std::filesystem::path& root = std::filesystem::path(kDrmClassRoot));

// The connector behind a RandR output: the one with the output's CONNECTOR_ID when it has
// one; else the only connector whose EDID equals the output's; else the only one whose
// name reads the same ("HDMI-1", "HDMI1" and "HDMI-A-1" do). None when nothing fits.
const DrmConnector* match_drm_connector(const std::vector<DrmConnector>& connectors,
                                        std::string_view output_name,
                                        std::optional<std::uint32_t> connector_id,
                                        std::span<const std::uint8_t> edid);

// Built-in panels (eDP, LVDS, DSI): never sent DDC/CI, whichever name form is given.
bool is_builtin_connector(std::string_view name);

// The cable kind of a connector or output name, as the monitor ports count it: 1 DisplayPort
// (USB-C outputs are DisplayPort to the kernel), 2 HDMI, 3 DVI, 4 VGA, 0 for anything else,
// built-in panels included.
std::uint8_t cable_kind_of_connector(std::string_view name);

}  // namespace veldrune
