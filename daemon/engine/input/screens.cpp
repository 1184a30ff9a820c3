#include "daemon/engine/input/screens.hpp"

#include <fmt/format.h>

#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/peers/trust.hpp"
#include "core/text.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/layout_offers.hpp"
#include "daemon/engine/monitors/monitor_checks.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/linux/permissions.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCannotShare = "This computer cannot share or receive a keyboard and mouse.";
constexpr const char* kNoScreenPlaces =
    "This desktop does not tell Veldrune where its screens are (Wayland), so the pointer cannot "
    "cross to or from it.";
constexpr const char* kNoScreens = "Veldrune cannot see this computer's screens.";
constexpr const char* kNoPointer =
    "This desktop does not tell Veldrune where the pointer is (Wayland), so the pointer cannot "
    "cross to or from it.";
constexpr const char* kNoInputAccess =
    "Veldrune cannot use the keyboard and mouse here: it needs an X display with XInput2 and "
    "XTEST.";
constexpr auto kRefreshEvery = 3s;
constexpr auto kRepushEvery = 15s;

bool same_screen(const ScreenInfo& a, const ScreenInfo& b) {
  return a.id == b.id && a.name == b.name && a.shared_key == b.shared_key && a.key == b.key &&
         a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         a.width_mm == b.width_mm && a.height_mm == b.height_mm &&
         a.scale_percent == b.scale_percent;
}

bool same_screens(const std::vector<ScreenInfo>& a, const std::vector<ScreenInfo>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_screen);
}

// The settings of this computer a shown monitor is judged by.
std::string own_group_key(Engine& engine) { return engine.crossing_settings.get().own_group_key; }

// Screen names and sizes are taken only from a computer this one accepts: placed in the
// layout with the key it announces, or accepted by the trusted computers.
bool accepted_for_layout(Engine& engine, const PeerInfo& record) {
  bool placed = engine.layout->read_layout([&](const Layout& layout) {
    return layout_key_matches(layout, record.node_id, record.node_key);
  });
  return placed || is_accepted_peer(*engine.trust, record.node_id, record.node_key);
}

void adopt_screen_sizes(Engine& engine, const PeerInfo& record) {
  std::lock_guard store(engine.layout->store_lock);
  Layout layout = engine.layout->current_screen_layout();
  if (std::int64_t(record.screens_set.ver) <= layout.screens_version) return;
  layout.screens = record.screens_set.map;
  layout.screens_version = static_cast<std::int64_t>(record.screens_set.ver);
  if (auto saved = save_screen_layout(layout, engine.layout->layout_path()); !saved) {
    engine.log(fmt::format("[Screen layout] Could not save the screen layout: {}", saved.error()));
  }
  engine.layout->install_layout(std::move(layout));
  engine.log(fmt::format("[Screen layout] Screen names and sizes from {}.", record.machine_name));
  schedule_state_write(engine);
}

}  // namespace

std::vector<ComputerScreens> all_computer_screens(Engine& engine) {
  std::vector<ComputerScreens> out;
  out.push_back({engine.layout->own_node_id(), engine.layout->local_screens.get().first});
  for (PeerInfo& peer : all_peers(engine.peer_tables)) {
    if (peer.layout < 1) continue;
    bool listed = std::any_of(out.begin(), out.end(), [&](const ComputerScreens& c) {
      return eq_ignore_case(c.node_id, peer.node_id);
    });
    if (!listed) out.push_back({std::move(peer.node_id), std::move(peer.screens)});
  }
  return out;
}

std::vector<ComputerScreens> screens_with_overrides(Engine& engine, const Layout& layout) {
  std::vector<ComputerScreens> computers = all_computer_screens(engine);
  if (layout.screens.empty()) return computers;
  for (ComputerScreens& c : computers) {
    for (ScreenInfo& s : c.screens) {
      auto it = layout.screens.find(screen_key(c.node_id, s));
      if (it != layout.screens.end() && it->second.w_mm != 0 && it->second.h_mm != 0) {
        s.width_mm = it->second.w_mm;
        s.height_mm = it->second.h_mm;
      }
    }
  }
  return computers;
}

ScreenGeometry current_geometry(Engine& engine, const Layout& layout) {
  return layout_geometry(layout, screens_with_overrides(engine, layout));
}

std::optional<CrossTarget> blind_target_check(Engine& engine, const std::vector<GeoScreen>& screens,
                                              const CrossTarget& target) {
  const std::string& own = engine.layout->own_node_id();
  const bool here = engine.focus->focus_is_local();
  const std::string group = own_group_key(engine);
  auto is_shown = [&](const GeoScreen& s) {
    const std::string& key = s.screen.shared_key;
    if (eq_ignore_case(s.node_id, own)) return here && group == key;
    auto peer = find_peer(engine.peer_tables, s.node_id);
    return peer && peer->is_focused && peer->monitor_group_key == key;
  };
  SharedMonitorAnswer answer = redirect_to_shown(screens, target, is_shown);
  switch (answer.kind) {
    case SharedMonitorAnswer::kNoScreen:
      return std::nullopt;
    case SharedMonitorAnswer::kUnchanged:
    case SharedMonitorAnswer::kRedirected:
      return answer.target;
    case SharedMonitorAnswer::kNoneShown:
      break;
  }
  for (const PeerInfo& peer : all_peers(engine.peer_tables)) {
    if (!peer.is_focused || peer.monitor_group_key != answer.shared_key) continue;
    bool sized = std::any_of(peer.screens.begin(), peer.screens.end(),
                             [](const ScreenInfo& s) { return s.width > 0 && s.height > 0; });
    if (sized) continue;
    if (engine.layout->log_throttle("blind:" + peer.node_id)) {
      layout_event(engine, fmt::format("{} is on that screen and can't take the pointer from an "
                                       "edge; use the switch shortcut instead.",
                                       peer.machine_name));
    }
    return std::nullopt;
  }
  return target;
}

ScreenInfo with_shared_key(const MonitorInfo& record, const std::string& shared) {
  ScreenInfo s;
  s.id = record.id;
  s.name = record.name;
  s.key = record.identity;
  if (!record.identity.empty() && !is_blank(shared) && shared != record.identity) {
    s.shared_key = shared;
  }
  s.x = record.x, s.y = record.y, s.width = record.width, s.height = record.height;
  s.width_mm = record.width_mm, s.height_mm = record.height_mm;
  s.scale_percent = record.scale_percent;
  return s;
}

std::vector<ScreenInfo> pick_local_screens(const std::vector<MonitorInfo>& records,
                                           const std::string& shared) {
  std::vector<ScreenInfo> kept;
  for (const MonitorInfo& r : records) {
    if (kept.size() == kMaxLocalScreens) break;
    bool sized = r.width >= 1 && r.height >= 1;
    bool twin = std::any_of(kept.begin(), kept.end(), [&](const ScreenInfo& k) {
      return sized ? (k.x == r.x && k.y == r.y && k.width == r.width && k.height == r.height)
                   : k.key == r.identity;
    });
    if (!twin) kept.push_back(with_shared_key(r, shared));
  }
  return kept;
}

std::string unavailable_reason(const ShareAbility& a, const std::vector<ScreenInfo>& kept) {
  if (!a.capture || !a.injection) return kCannotShare;
  if (a.permission_problem) return *a.permission_problem;
  if (a.verdict.kind == CaptureVerdict::kProblem) return a.verdict.problem;
  bool sized = std::any_of(kept.begin(), kept.end(),
                           [](const ScreenInfo& s) { return s.width > 0 && s.height > 0; });
  if (!sized) return kept.empty() ? kNoScreens : kNoScreenPlaces;
  if (a.verdict.kind == CaptureVerdict::kNoProblem || a.pointer_known) return {};
  return kNoPointer;
}

std::optional<std::string> input_permission_problem(Engine& engine) {
  if (engine.test_platform) return std::nullopt;
  // Once the display grants them they stay granted for the life of the process.
  static std::atomic<bool> granted{false};
  if (granted.load()) return std::nullopt;
  if ((input_permissions() & kAllInputPermissions) == kAllInputPermissions) {
    granted = true;
    return std::nullopt;
  }
  return kNoInputAccess;
}

void refresh_local_screens(Engine& engine, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force) {
    auto last = engine.layout->local_screens.with([](const auto& s) { return s.second; });
    if (last && now - *last < kRefreshEvery) return;
  }
  bool alone = !engine.peer_tables.a->any_of([](const PeerInfo&) { return true; });
  std::string shared = alone ? std::string() : own_group_key(engine);
  std::vector<MonitorInfo> records;
  if (engine.platform.displays) records = engine.platform.displays->screens();
  std::vector<ScreenInfo> kept = pick_local_screens(records, shared);

  ShareAbility ability;
  ability.capture = engine.platform.capture != nullptr;
  ability.injection = engine.platform.injection != nullptr;
  if (ability.capture && ability.injection) {
    ability.permission_problem = input_permission_problem(engine);
    ability.verdict = engine.platform.capture->capture_problem();
    if (ability.verdict.kind == CaptureVerdict::kNoVerdict) {
      ability.pointer_known = engine.platform.injection->pointer_position().has_value();
    }
  }
  std::string reason = unavailable_reason(ability, kept);

  bool changed = engine.layout->local_screens.with([&](auto& s) {
    bool differs = !same_screens(s.first, kept);
    s.first = kept;
    s.second = now;
    return differs;
  });
  changed |= engine.layout->unavailable_reason.exchange(reason) != reason;
  if (!changed) return;
  announce_now(engine);
  schedule_state_write(engine);
}

void announce_layout(Engine& engine, PeerInfo& heartbeat) {
  heartbeat.layout = kLayoutSupport;
  engine.layout->read_layout([&](const Layout& layout) {
    heartbeat.layout_ver = static_cast<std::uint64_t>(layout.version);
    heartbeat.screens_set.ver = static_cast<std::uint64_t>(layout.screens_version);
    heartbeat.screens_set.map = layout.screens;
  });
  heartbeat.screens = engine.layout->local_screens.get().first;
  heartbeat.no_cross = engine.layout->unavailable_reason.get();
}

void on_peer_heartbeat(Engine& engine, const PeerInfo& record, bool renewal) {
  if (engine.stopping.load()) return;
  if (record.services_port < 1 || record.services_port > 65535) return;
  if (!record.address || !is_lan_address(record.address->ip)) return;

  std::int64_t version = 0, screens_version = 0;
  bool placed_with_key = false;
  engine.layout->read_layout([&](const Layout& layout) {
    version = layout.version;
    screens_version = layout.screens_version;
    placed_with_key = layout_key_matches(layout, record.node_id, record.node_key);
  });
  // Whether to take the computer's screens follows from the record, the layout and the trust
  // store alone, none of which a renewal has seen change; taking them installs a layout, so the
  // heartbeat after is no renewal. A layout push and a monitor check are due by time: they are
  // looked at on every heartbeat.
  if (!renewal && record.layout > 0 && std::int64_t(record.screens_set.ver) > screens_version &&
      accepted_for_layout(engine, record)) {
    adopt_screen_sizes(engine, record);
  }
  if (std::int64_t(record.layout_ver) < version && placed_with_key) {
    const auto now = std::chrono::steady_clock::now();
    bool due = engine.layout->push_times.with([&](auto& times) {
      auto it = times.find(to_lower_text(record.node_id));
      if (it != times.end() && now - it->second < kRepushEvery) return false;
      times[to_lower_text(record.node_id)] = now;
      return true;
    });
    if (due) push_layout(engine, {record.node_id});
  }
  schedule_monitor_check(engine, record);
}

}  // namespace veldrune
