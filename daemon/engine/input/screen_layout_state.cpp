#include "daemon/engine/input/screen_layout_state.hpp"

#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/layout/layout_geometry.hpp"
#include "core/text.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/screens.hpp"
#include "daemon/engine/monitors/desk_view.hpp"
#include "daemon/engine/neighbours.hpp"

namespace veldrune {
namespace {

constexpr Ticks kOnlineTicks = 30'000'000;  // a heartbeat at most 3 s old

J computer_json(const std::string& node_id, const std::string& machine_name, bool self,
                bool online, const std::string& reason, const Placement* placement, J screens) {
  return J::object()
      .f("node_id", node_id)
      .f("machine_name", machine_name)
      .f("this", self)
      .f("online", online)
      .f("can_cross", reason.empty())
      .f("reason", reason)
      .f("placed", placement != nullptr)
      .f("x_mm", placement ? placement->x : std::int64_t{0})
      .f("y_mm", placement ? placement->y : std::int64_t{0})
      .f("screens", std::move(screens));
}

J segment_json(const CrossingSegment& s) {
  const bool along_x = s.edge == kEdgeTop || s.edge == kEdgeBottom;
  return J::object()
      .f("from_node", s.from_node)
      .f("from_screen", s.from_screen)
      .f("to_node", s.to_node)
      .f("to_screen", s.to_screen)
      .f("edge", edge_name(s.edge))
      .f("x1_mm", round_saturating(along_x ? s.start : s.position))
      .f("y1_mm", round_saturating(along_x ? s.position : s.start))
      .f("x2_mm", round_saturating(along_x ? s.end : s.position))
      .f("y2_mm", round_saturating(along_x ? s.position : s.end));
}

}  // namespace

J screen_layout_state(Engine& engine) {
  LayoutState& state = *engine.layout;
  const std::string reason = state.unavailable_reason.get();
  const Layout layout = state.current_screen_layout();
  const std::vector<ComputerScreens> computers = screens_with_overrides(engine, layout);
  const ScreenGeometry geometry = layout_geometry(layout, computers);
  std::string machine_name;
  {
    std::shared_lock lock(engine.config->lock);
    machine_name = engine.config->value.MachineName;
  }
  const Ticks now = utc_now_ticks();

  J list = J::array();
  std::vector<std::string> listed;
  for (const ComputerScreens& c : computers) {
    const bool self = eq_ignore_case(c.node_id, state.own_node_id());
    std::string name, why;
    bool online = self;
    if (self) {
      name = machine_name;
      why = reason;
    } else if (auto peer = find_peer(engine.peer_tables, c.node_id)) {
      if (!peer_allowed_by_desk(engine, *peer)) continue;
      name = peer->machine_name;
      online = now - peer->last_seen <= kOnlineTicks;
      why = peer->no_cross;
    }
    J screens = J::array();
    for (const ScreenInfo& s : c.screens) {
      const GeoScreen* g = find_geo_screen(geometry.screens, c.node_id, s.id);
      screens.push(screen_json(c.node_id, s, g ? g->local : MmRect{}));
    }
    list.push(computer_json(c.node_id, name, self, online, why,
                            layout_placement(layout, c.node_id), std::move(screens)));
    listed.push_back(c.node_id);
  }
  for (const auto& [node_id, placement] : layout.placements) {
    bool known = std::any_of(listed.begin(), listed.end(),
                             [&](const std::string& id) { return eq_ignore_case(id, node_id); });
    if (known) continue;
    list.push(computer_json(node_id, "", false, false, "Not on the network.", &placement,
                            J::array()));
  }

  J segments = J::array();
  for (const CrossingSegment& s : geometry.segments) segments.push(segment_json(s));

  auto target = state.export_target.get();
  auto controller = state.controller.get();
  PointerLocation at = state.pointer_location.get();
  J offer = state.pending_offer.with([](const std::optional<LayoutOffer>& o) {
    if (!o) return J::null();
    std::vector<std::string> placed;
    for (const auto& [node_id, placement] : o->layout.placements) placed.push_back(node_id);
    return J::object()
        .f("from", o->sender_node_id)
        .f("machine_name", o->sender_name)
        .f("version", o->layout.version)
        .f("computers", placed);
  });

  return J::object()
      .f("available", reason.empty())
      .f("unavailable_reason", reason)
      .f("active", layout_includes(layout, state.own_node_id()))
      .f("version", layout.version)
      .f("author", layout.author)
      .f("computers", std::move(list))
      .f("segments", std::move(segments))
      .f("options", layout_options_json(layout.options))
      .f("keep_local", state.keep_local.load())
      .f("pointer_on", target ? target->node_id : std::string())
      .f("pointer_on_name", target ? target->machine_name : std::string())
      .f("pointer_here_from", controller ? controller->node_id : std::string())
      .f("pointer_here_from_name", controller ? controller->machine_name : std::string())
      .f("input_at", J::object().f("node_id", at.node_id).f("screen", at.screen_key.value_or("")))
      .f("offer", std::move(offer))
      .f("desk", desk_view_json(engine))
      .f("inputs_notice", port_notice(engine))
      .f("last_event", state.last_event.get());
}

}  // namespace veldrune
