#include "daemon/engine/monitors/monitor_identities.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/discovery/heartbeat.hpp"
#include "core/files.hpp"
#include "core/monitors/monitor_identity.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "daemon/engine/engine.hpp"

namespace veldrune {
namespace {

// A real EDID is 128 bytes per block, a few blocks at most.
constexpr std::uintmax_t kMaxEdidBytes = 32 * 1024;

}  // namespace

bool is_sure_identity(std::string_view identity) {
  if (!identity.starts_with("edid:")) return false;
  return split_at(identity.substr(5), '-').size() >= 3;
}

std::vector<MonitorEntry> monitor_entries(const std::vector<MonitorInfo>& monitors) {
  std::vector<MonitorEntry> entries;
  for (const MonitorInfo& m : monitors) {
    std::string key = m.identity.empty() ? m.model_key : m.identity;
    if (key.empty()) continue;
    entries.push_back({key, !m.identity.empty() && is_sure_identity(m.identity), m.id});
  }
  return entries;
}

std::vector<MonitorEntry> edid_entries(const std::vector<std::vector<std::uint8_t>>& edids) {
  std::vector<MonitorEntry> entries;
  for (const auto& edid : edids) {
    auto identity = edid_identity(edid);
    if (!identity) continue;
    MonitorEntry entry{identity->text, identity->sure, ""};
    bool repeat = std::any_of(entries.begin(), entries.end(), [&](const MonitorEntry& e) {
      return e.key == entry.key && e.sure == entry.sure;
    });
    if (!repeat) entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::vector<std::uint8_t>> connector_edids(const std::filesystem::path& drm_root) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(drm_root, ec)) {
    auto edid = entry.path() / "edid";
    std::error_code size_ec;
    auto size = std::filesystem::file_size(edid, size_ec);
    if (!size_ec && size > 0 && size <= kMaxEdidBytes) files.push_back(edid);
  }
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::uint8_t>> edids;
  for (const auto& file : files) {
    auto bytes = read_file(file);
    if (!bytes || bytes->empty()) continue;
    edids.emplace_back(bytes->begin(), bytes->end());
  }
  return edids;
}

void order_monitor_entries(std::vector<MonitorEntry>& entries,
                           const std::optional<std::string>& target_monitor_id) {
  auto rank = [&](const MonitorEntry& e) {
    bool target = !target_monitor_id || eq_ignore_case(e.display_id, *target_monitor_id);
    return (target ? 0 : 2) + (e.sure ? 0 : 1);
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const MonitorEntry& a, const MonitorEntry& b) { return rank(a) < rank(b); });
}

MonitorIdentityRecord apply_monitor_entries(Config& config,
                                            const std::vector<MonitorEntry>& entries) {
  MonitorIdentityRecord record;
  if (entries.empty()) return record;
  config.detected_monitor_keys.clear();
  for (const MonitorEntry& e : entries) {
    if (e.sure) config.detected_monitor_keys.push_back(e.key);
    record.labels.push_back(e.sure ? e.key : fmt::format("{} (no serial)", e.key));
  }
  config.DetectedMonitorFingerprint = entries.front().key;
  config.IsDetectedMonitorFingerprintVerified = entries.front().sure;
  record.identity = entries.front().key;
  record.sure = entries.front().sure;
  return record;
}

void detect_monitor_identities(Engine& engine) {
  std::vector<MonitorEntry> entries;
  if (engine.platform.displays) entries = monitor_entries(engine.platform.displays->monitors());
  // The scripted test platform stands for the whole display system: no connector is read.
  if (entries.empty() && !engine.test_platform) entries = edid_entries(connector_edids());
  if (entries.empty()) return;
  MonitorIdentityRecord record;
  {
    std::unique_lock lock(engine.config->lock);
    order_monitor_entries(entries, engine.config->value.TargetMonitorId);
    record = apply_monitor_entries(engine.config->value, entries);
  }
  engine.monitor_identity.set(std::move(record));
}

const std::string& machine_architecture() {
  static const std::string architecture = [] {
    utsname name{};
    if (::uname(&name) != 0) return std::string("unknown");
    return std::string(name.machine);
  }();
  return architecture;
}

std::string start_line(const Config& config, const MonitorIdentityRecord& monitors) {
  std::string labels = monitors.identity ? fmt::format("{}", fmt::join(monitors.labels, ", ")) : "";
  return fmt::format("Veldrune agent {} ({}) on {} {}; monitors: {}; group: {}", config.MachineName,
                     config.NodeId, running_os_name(), machine_architecture(), labels,
                     own_monitor_group_key(config));
}

}  // namespace veldrune
