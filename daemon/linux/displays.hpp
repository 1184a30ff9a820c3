// The displays of this computer as the engine sees them on Linux: XRandR monitors (with
// their outputs' EDIDs and the kernel's connectors) and DDC/CI over each output's I2C bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "daemon/linux/ddc.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

// One listed display.
struct DisplayEntry {
  // The RandR output id; a monitor without an output (a part of a screen set up by the
  // user) gets 0x80000000 | its name atom, which no output id can equal.
  std::uint32_t id = 0;
  std::string output_name;  // "HDMI-1"; empty without an output
  std::string connector;    // the kernel's connector, "HDMI-A-1"; empty when unmatched
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t width_mm = 0, height_mm = 0;  // as RandR reports them
  std::vector<std::uint8_t> edid;             // empty when unknown
  bool builtin = false;                       // a laptop panel: never sent DDC/CI
  std::optional<int> i2c_bus;                 // the connector's /dev/i2c-N
};

// Opens the DDC/CI bus of a display; null when it has none or it cannot be opened.
using DdcOpener = std::function<std::unique_ptr<DdcTransport>(const DisplayEntry&)>;
using DisplayLister = std::function<std::vector<DisplayEntry>()>;

struct LinuxDisplaysOptions {
  std::string x_display;            // empty: $DISPLAY
  DisplayLister list;               // empty: XRandR on x_display, with /sys/class/drm
  DdcOpener open_ddc;               // empty: /dev/i2c-N of the entry
  DdcSleep sleep;                   // empty: real sleeps
  std::function<SteadyTime()> now;  // empty: the steady clock
};

// `monitors`, `get_vcp` and `set_vcp` run one at a time, so DDC/CI messages to monitors
// never overlap; `screens` never waits for them and never touches a bus. Without an X
// display every listing is empty; the connection is retried on the next call. A listing is
// read from the X server only after it announced a change of its screens; monitors a user set
// up, whose changes it never announces, are checked once every ten seconds.
class LinuxDisplays final : public Displays {
 public:
  explicit LinuxDisplays(LinuxDisplaysOptions options = {});
  ~LinuxDisplays() override;
  LinuxDisplays(const LinuxDisplays&) = delete;
  LinuxDisplays& operator=(const LinuxDisplays&) = delete;

  std::vector<MonitorInfo> monitors() override;
  std::optional<VcpValue> get_vcp(const std::string& monitor, std::uint8_t code) override;
  bool set_vcp(const std::string& monitor, std::uint8_t code, std::uint16_t value) override;
  std::vector<MonitorInfo> screens() override;
  // The input-source values of the monitor's capabilities string; never asked of a panel.
  std::vector<std::uint8_t> monitor_inputs(const std::string& monitor) override;
  // The cable kind of the monitor's connector (its output name when the kernel's connector is
  // unknown); 0 for a panel or an unknown monitor.
  std::uint8_t cable_connected(const std::string& monitor) override;
  // The displays as listed now, with their outputs and buses (the self-test shows them).
  std::vector<DisplayEntry> list_entries();
  // The requests sent so far on the X connection of the listings (0 without one).
  unsigned long x_requests_sent();

 private:
  class Randr;
  std::optional<DisplayEntry> find_entry(const std::string& monitor);
  std::unique_ptr<DdcTransport> open_route(const std::string& monitor);

  LinuxDisplaysOptions options_;
  std::mutex x_lock_;  // guards randr_ (one X connection)
  std::unique_ptr<Randr> randr_;
  std::mutex ddc_lock_;  // serialises bus traffic; guards probes_
  DdcProbeCache probes_;
};

// A monitor id text: trimmed, decimal, within 32 bits; none otherwise.
std::optional<std::uint32_t> parse_monitor_id(std::string_view text);

// The record of one entry without its DDC flag: names from the EDID ("Built-in display" or
// "Display {id}" without one, the first only when `builtin_name` is set), identity, model
// key, geometry, and millimetres only when both are at least 20.
MonitorInfo monitor_info_of(const DisplayEntry& entry, bool builtin_name);

}  // namespace veldrune
