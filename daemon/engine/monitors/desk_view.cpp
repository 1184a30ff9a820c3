#include "daemon/engine/monitors/desk_view.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/net.hpp"
#include "core/text.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/focus.hpp"
#include "daemon/engine/input/layout_offers.hpp"
#include "daemon/engine/input/screens.hpp"
#include "daemon/engine/monitors/monitor_ports.hpp"
#include "daemon/engine/offices/desks.hpp"

namespace veldrune {
namespace {

constexpr Ticks kOnlineTicks = 30'000'000;  // a heartbeat at most 3 s old
constexpr double kDoubtfulRatio = 0.08;

struct DeskComputer {
  std::string node_id, machine_name, reason;
  bool self = false, online = false, positioned = false;
};

struct DeskScreen {
  std::string key;
  std::vector<std::string> names;
  double width = 0, height = 0;
  std::uint32_t detected_width = 0, detected_height = 0;
  bool rotation_known = false;
  std::int32_t pixel_width = 0, pixel_height = 0;
  bool placed = false;
  double x = 0, y = 0;
  std::vector<DeskComputer> computers;
};

bool has_pixels(const ScreenInfo& s) { return s.width > 0 && s.height > 0; }

bool listed_id(const std::vector<std::string>& ids, std::string_view id) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& i) { return eq_ignore_case(i, id); });
}

const PeerInfo* find_in(const std::vector<PeerInfo>& peers, std::string_view node_id) {
  auto it = std::find_if(peers.begin(), peers.end(),
                         [&](const PeerInfo& p) { return eq_ignore_case(p.node_id, node_id); });
  return it == peers.end() ? nullptr : &*it;
}

bool recent(const DeskViewFacts& f, const PeerInfo& peer) {
  return f.now - peer.last_seen <= kOnlineTicks;
}

// Name, online and reason of a computer as the layout's computer list gives them; none when the
// desk filter keeps it out.
std::optional<DeskComputer> describe(const DeskViewFacts& f, const std::string& node_id) {
  DeskComputer c;
  c.node_id = node_id;
  if (eq_ignore_case(node_id, f.own_node_id)) {
    c.self = true;
    c.online = true;
    c.machine_name = f.own_machine_name;
    c.reason = f.own_reason;
  } else if (const PeerInfo* peer = find_in(f.peers, node_id)) {
    if (listed_id(f.hidden, node_id)) return std::nullopt;
    c.machine_name = peer->machine_name;
    c.online = recent(f, *peer);
    c.reason = peer->no_cross;
  }
  return c;
}

const ScreenInfo& reported_screen(const DeskViewFacts& f, const std::string& node_id,
                                  const ScreenInfo& screen) {
  for (const ComputerScreens& c : f.reported) {
    if (!eq_ignore_case(c.node_id, node_id)) continue;
    for (const ScreenInfo& s : c.screens)
      if (s.id == screen.id) return s;
  }
  return screen;
}

const ScreenSize* setting_for(const DeskViewFacts& f, const std::string& key) {
  auto it = f.settings.find(key);
  return it == f.settings.end() ? nullptr : &it->second;
}

bool has_computer(const DeskScreen& entry, std::string_view node_id) {
  return std::any_of(entry.computers.begin(), entry.computers.end(),
                     [&](const DeskComputer& c) { return eq_ignore_case(c.node_id, node_id); });
}

std::vector<DeskScreen> merge_screens(const DeskViewFacts& f) {
  std::vector<DeskScreen> entries;
  for (const ComputerScreens& computer : f.computers) {
    auto who = describe(f, computer.node_id);
    if (!who) continue;
    for (const ScreenInfo& screen : computer.screens) {
      const std::string key = screen_key(computer.node_id, screen);
      const ScreenInfo& reported = reported_screen(f, computer.node_id, screen);
      const ScreenSize* setting = setting_for(f, key);
      double w = screen.width_mm, h = screen.height_mm;
      if (has_pixels(screen)) {
        std::tie(w, h) = screen_mm_size(screen);
      } else if (setting && (setting->rotation == 90 || setting->rotation == 270)) {
        std::swap(w, h);
      }
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const DeskScreen& e) { return e.key == key; });
      if (it == entries.end()) {
        DeskScreen fresh;
        fresh.key = key;
        fresh.width = w;
        fresh.height = h;
        fresh.detected_width = reported.width_mm;
        fresh.detected_height = reported.height_mm;
        entries.push_back(std::move(fresh));
        it = entries.end() - 1;
      }
      DeskScreen& entry = *it;
      if (!is_blank(screen.name) &&
          std::find(entry.names.begin(), entry.names.end(), screen.name) == entry.names.end())
        entry.names.push_back(screen.name);
      if (has_pixels(screen) && !entry.rotation_known) {
        entry.width = w;
        entry.height = h;
        entry.rotation_known = true;
        entry.pixel_width = screen.width;
        entry.pixel_height = screen.height;
      }
      if (!entry.placed) {
        const GeoScreen* g = find_geo_screen(f.geometry, computer.node_id, screen.id);
        if (g && g->placed) {
          entry.placed = true;
          entry.x = g->layout.x;
          entry.y = g->layout.y;
        }
      }
      if (!has_computer(entry, computer.node_id)) {
        DeskComputer c = *who;
        c.positioned = screen.width_mm > 0 && screen.height_mm > 0;
        entry.computers.push_back(std::move(c));
      }
    }
  }
  return entries;
}

// The computers on this computer's monitor that report no screens still show on it.
void add_silent_group(const DeskViewFacts& f, DeskScreen& entry) {
  for (const PeerInfo& peer : f.group) {
    if (has_computer(entry, peer.node_id) || listed_id(f.hidden, peer.node_id)) continue;
    DeskComputer c;
    c.node_id = peer.node_id;
    c.machine_name = peer.machine_name;
    c.online = recent(f, peer);
    c.reason = peer.signin ? "At its sign-in screen." : "It doesn't report its screens.";
    entry.computers.push_back(std::move(c));
  }
}

std::string how_sure(std::uint8_t sure) { return sure == kSureConfirmed ? "confirmed" : "deduced"; }

bool has_code(const std::vector<std::uint8_t>& codes, std::uint8_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Inputs of this computer's own monitor: what the port model knows or deduces.
std::vector<J> own_inputs(const DeskViewFacts& f) {
  std::vector<J> records;
  for (std::uint8_t code : f.own_inputs) {
    std::optional<MonitorInputHolder> on;
    std::vector<std::string> maybe;
    for (const PortEntry& e : f.ports.entries) {
      const PortAssignment& a = e.assignment;
      const bool sure = a.known && a.sure != kSureNone;
      if (sure && a.code == code && !on)
        on = MonitorInputHolder{e.node_id, e.machine_name, how_sure(a.sure)};
      if (!sure && has_code(a.candidates, code)) maybe.push_back(e.machine_name);
    }
    const bool empty = !on && has_code(f.empty_inputs, code);
    records.push_back(monitor_input_json(code, empty, on, maybe));
  }
  return records;
}

// Inputs of another monitor: what the computers on it announce.
std::vector<J> announced_inputs(const DeskViewFacts& f, const DeskScreen& entry) {
  std::vector<const PeerInfo*> on_it;
  for (const PeerInfo& peer : f.peers) {
    if (!recent(f, peer) || listed_id(f.hidden, peer.node_id)) continue;
    if (peer.monitor_group_key == entry.key && has_computer(entry, peer.node_id))
      on_it.push_back(&peer);
  }
  auto announcer = std::find_if(on_it.begin(), on_it.end(),
                                [](const PeerInfo* p) { return !p->port.inputs.empty(); });
  std::vector<J> records;
  if (announcer == on_it.end()) return records;
  for (std::uint8_t code : (*announcer)->port.inputs) {
    std::optional<MonitorInputHolder> on;
    bool empty = false;
    for (const PeerInfo* p : on_it) {
      if (!on && p->port.sure != kSureNone && p->monitor_input_code == code)
        on = MonitorInputHolder{p->node_id, p->machine_name, how_sure(p->port.sure)};
      empty = empty || has_code(p->port.empty, code);
    }
    records.push_back(monitor_input_json(code, !on && empty, on, {}));
  }
  return records;
}

std::string showing(const DeskViewFacts& f, const DeskScreen& entry) {
  if (entry.computers.size() == 1) return entry.computers.front().node_id;
  const bool own_monitor = !f.own_group_key.empty() && entry.key == f.own_group_key;
  for (const DeskComputer& c : entry.computers) {
    if (c.self) {
      if (own_monitor && f.focus_is_local) return c.node_id;
      continue;
    }
    const PeerInfo* peer = find_in(f.peers, c.node_id);
    if (peer && peer->is_focused && peer->monitor_group_key == entry.key) return c.node_id;
  }
  return "";
}

bool doubtful(const DeskScreen& entry, bool size_set) {
  if (size_set || !entry.rotation_known || entry.detected_width == 0 || entry.detected_height == 0)
    return false;
  auto ratio = [](double a, double b) { return std::max(a, b) / std::max(1.0, std::min(a, b)); };
  const double detected = ratio(entry.detected_width, entry.detected_height);
  const double pixels = ratio(entry.pixel_width, entry.pixel_height);
  return std::abs(detected / pixels - 1) > kDoubtfulRatio;
}

J computer_entry(const DeskComputer& c) {
  return J::object()
      .f("node_id", c.node_id)
      .f("machine_name", c.machine_name)
      .f("this", c.self)
      .f("online", c.online)
      .f("positioned", c.positioned)
      .f("can_cross", c.reason.empty())
      .f("reason", c.reason);
}

}  // namespace

J desk_view_json(const DeskViewFacts& f) {
  std::vector<DeskScreen> entries = merge_screens(f);
  J screens = J::array();
  for (DeskScreen& entry : entries) {
    const bool own_monitor = !f.own_group_key.empty() && entry.key == f.own_group_key;
    if (own_monitor) add_silent_group(f, entry);
    std::vector<J> inputs = own_monitor ? own_inputs(f) : announced_inputs(f, entry);
    std::stable_sort(inputs.begin(), inputs.end(), [](const J& a, const J& b) {
      return a.find("name")->text() < b.find("name")->text();
    });

    std::vector<std::string> names = entry.names;
    std::sort(names.begin(), names.end());
    const std::string detected_name = names.empty() ? "" : names.front();
    const ScreenSize* setting = setting_for(f, entry.key);
    const bool size_set = setting && setting->w_mm != 0;
    const std::int64_t w = round_saturating(entry.width), h = round_saturating(entry.height);
    const std::string show = showing(f, entry);
    const PointerLocation& at = f.pointer;
    const bool pointer = !at.node_id.empty() && (at.screen_key ? *at.screen_key == entry.key
                                                               : eq_ignore_case(at.node_id, show));
    J computers = J::array();
    for (const DeskComputer& c : entry.computers) computers.push(computer_entry(c));
    J input_list = J::array();
    for (J& record : inputs) input_list.push(std::move(record));

    screens.push(
        J::object()
            .f("key", entry.key)
            .f("name", setting && !setting->name.empty() ? setting->name : detected_name)
            .f("detected_name", detected_name)
            .f("size_source", size_set ? "set"
                              : entry.detected_width != 0 && entry.detected_height != 0
                                  ? "monitor"
                                  : "estimated")
            .f("size_doubtful", doubtful(entry, size_set))
            .f("detected_width_mm", entry.detected_width)
            .f("detected_height_mm", entry.detected_height)
            .f("diagonal_in",
               round_saturating(std::sqrt(double(w) * double(w) + double(h) * double(h)) / 25.4))
            .f("portrait", h > w)
            .f("rotation_known", entry.rotation_known)
            .f("rotation", setting ? setting->rotation : 0u)
            .f("width_mm", w)
            .f("height_mm", h)
            .f("placed", entry.placed)
            .f("x_mm", round_saturating(entry.x))
            .f("y_mm", round_saturating(entry.y))
            .f("this", std::any_of(entry.computers.begin(), entry.computers.end(),
                                   [](const DeskComputer& c) { return c.self; }))
            .f("showing", show)
            .f("pointer", pointer)
            .f("computers", std::move(computers))
            .f("inputs", std::move(input_list)));
  }
  return J::object().f("screens", std::move(screens));
}

J desk_view_json(Engine& engine) {
  LayoutState& state = *engine.layout;
  const Layout layout = state.current_screen_layout();
  const Config config = config_copy(engine);
  DeskViewFacts f;
  f.own_node_id = config.NodeId;
  f.own_machine_name = config.MachineName;
  f.own_reason = state.unavailable_reason.get();
  f.own_group_key = own_monitor_group_key(config);
  f.settings = layout.screens;
  f.computers = screens_with_overrides(engine, layout);
  f.reported = all_computer_screens(engine);
  f.geometry = layout_geometry(layout, f.computers).screens;
  f.peers = all_peers(engine.peer_tables);
  for (const PeerInfo& peer : f.peers)
    if (!peer_allowed_by_desk(engine, peer)) f.hidden.push_back(peer.node_id);
  f.group = same_monitor_peers(engine);
  f.own_inputs = monitor_inputs_list(engine.ports.link.get().inputs, f.group);
  f.ports = port_assignments(engine);
  f.empty_inputs = config.MonitorInputsEmpty;
  f.focus_is_local = engine.focus->focus_is_local();
  f.pointer = state.pointer_location.get();
  f.now = utc_now_ticks();
  return desk_view_json(f);
}

}  // namespace veldrune
