// Which monitor this computer is attached to, worked out once at start: the identities of the
// monitors the displays layer reports (from their EDID), else those of the EDID blocks the
// kernel exposes for every connector, ordered with the chosen monitor (TargetMonitorId)
// first and monitors with a serial number before those without. The result becomes the
// detected monitor keys and fingerprint of the configuration (in memory only; the next save
// writes them) and the labels of the start line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

class Engine;

struct MonitorEntry {
  std::string key;         // the identity text, or the model key when there is none
  bool sure = false;       // an "edid:" identity with a serial (three dash-separated parts)
  std::string display_id;  // the platform's display id; empty for connector EDIDs
  friend bool operator==(const MonitorEntry&, const MonitorEntry&) = default;
};

// What the engine remembers of the detection (under its own mutex in the Engine).
struct MonitorIdentityRecord {
  std::optional<std::string> identity;  // the first entry's key
  bool sure = false;
  std::vector<std::string> labels;  // one per entry: the key, or "{key} (no serial)"
  friend bool operator==(const MonitorIdentityRecord&, const MonitorIdentityRecord&) = default;
};

// "edid:" followed by at least three pieces separated by "-".
bool is_sure_identity(std::string_view identity);

// One entry per monitor with an identity or a model key, in the monitors' order.
std::vector<MonitorEntry> monitor_entries(const std::vector<MonitorInfo>& monitors);
// One entry per EDID block that gives an identity, leaving out a repeat of an earlier
// entry's key and sure flag.
std::vector<MonitorEntry> edid_entries(const std::vector<std::vector<std::uint8_t>>& edids);
// The EDID files of the connectors under the folder ("card0-HDMI-A-1/edid", ...), in name
// order; empty or unreadable files are skipped.
std::vector<std::vector<std::uint8_t>> connector_edids(
    const std::filesystem::path& drm_root = "/sys/class/drm");

// Stable order: the entries of the target display first (ignoring case; all alike when no
// target is set), and within each group the sure ones first.
void order_monitor_entries(std::vector<MonitorEntry>& entries,
                           const std::optional<std::string>& target_monitor_id);

// Applies ordered entries (at least one) to the configuration and gives the record.
MonitorIdentityRecord apply_monitor_entries(Config& config,
                                            const std::vector<MonitorEntry>& entries);

// The whole start step: detection, the configuration under its write lock, the record.
// Nothing changes when no monitor is found.
void detect_monitor_identities(Engine& engine);

// "Veldrune agent {name} ({node id}) on {os} {architecture}; monitors: {labels}; group: {key}".
std::string start_line(const Config& config, const MonitorIdentityRecord& monitors);

// The processor architecture of the running system ("x86_64", "aarch64").
const std::string& machine_architecture();

}  // namespace veldrune
