#include "daemon/engine/input/shortcuts.hpp"

#include <fmt/format.h>

#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/input/hotkeys.hpp"
#include "core/text.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/crossing.hpp"
#include "daemon/engine/input/find_pointer.hpp"
#include "daemon/engine/input/focus.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/neighbours.hpp"

namespace veldrune {

void apply_shortcuts(Engine& engine) {
  HotkeySettings settings;
  {
    std::shared_lock lock(engine.config->lock);
    const Config& c = engine.config->value;
    settings.enabled = c.EnableGlobalHotkeys;
    settings.quick_switch = c.QuickSwitchHotkey;
    settings.node_hotkeys = c.NodeHotkeys;
  }
  engine.layout->read_layout([&](const Layout& layout) {
    settings.layout_includes_this = layout_includes(layout, engine.layout->own_node_id());
    settings.keep_local = layout.options.keep_local_shortcut;
    settings.find_pointer = layout.options.find_pointer_shortcut;
  });
  std::vector<HotkeyBinding> bindings = build_hotkey_bindings(settings);
  std::vector<std::pair<std::string, bool>> items;
  std::vector<std::string> texts;
  for (const HotkeyBinding& b : bindings) {
    items.emplace_back(b.text, is_mouse_shortcut(b.text));
    texts.push_back(b.text);
  }
  engine.layout->shortcut_table.set(
      std::make_shared<const std::vector<KeyChord>>(parse_key_chords(items)));
  engine.layout->bindings.set(std::move(bindings));
  if (engine.platform.capture) engine.platform.capture->set_hotkeys(texts);
}

void apply_hide_pointer(Engine& engine) {
  if (!engine.platform.capture) return;
  bool on;
  {
    std::shared_lock lock(engine.config->lock);
    on = engine.config->value.HideInactivePointer;
  }
  engine.platform.capture->set_hide_pointer(on);
}

namespace {

void keep_local(Engine& engine) {
  const std::string shortcut = engine.layout->read_layout(
      [](const Layout& layout) { return layout.options.keep_local_shortcut; });
  if (engine.layout->export_target.get()) {
    take_back_input(engine, std::nullopt,
                    fmt::format("{} pressed: the keyboard and mouse are back on this computer.",
                                shortcut),
                    true);
    return;
  }
  bool was = engine.layout->keep_local.load();
  while (!engine.layout->keep_local.compare_exchange_weak(was, !was)) {
  }
  engine.layout->worker_wake.ring();  // the capture's edges follow
  layout_event(engine, was ? "The pointer can cross to the other computers again."
                           : fmt::format("The pointer stays on this computer until you press {} "
                                         "again.",
                                         shortcut));
}

void find_pointer(Engine& engine) {
  PointerLocation at = pointer_location(engine);
  if (at.node_id.empty() || eq_ignore_case(at.node_id, engine.layout->own_node_id())) {
    find_pointer_local(engine);
    return;
  }
  if (auto peer = find_peer(engine.peer_tables, at.node_id)) {
    spawn_one_shot(engine.shared_from_this(),
                   [peer = *peer](Engine& e) { request_find_pointer(e, peer); });
  }
}

void quick_switch(Engine& engine, bool mouse) {
  if (mouse) engine.log("[Mouse Shortcut] quick_switch triggered.");
  QuickSwitchInputs in;
  in.own_node_id = own_node_id(*engine.config);
  for (const PeerInfo& p : engine.peer_tables.a->discovered_peers()) in.discovered.push_back(p.node_id);
  in.focus_is_local = engine.focus->focus_is_local();
  in.holder = engine.focus->focus_holder();
  in.mouse = mouse;
  if (auto target = quick_switch_target(std::move(in))) switch_to_peer(engine, *target);
}

}  // namespace

void on_shortcut(Engine& engine, std::size_t index) {
  auto action = engine.layout->bindings.with(
      [index](const std::vector<HotkeyBinding>& b) -> std::optional<HotkeyAction> {
        if (index >= b.size()) return std::nullopt;
        return b[index].action;
      });
  if (!action) return;
  switch (action->kind) {
    case HotkeyAction::kKeepLocal:
      keep_local(engine);
      return;
    case HotkeyAction::kFindPointer:
      find_pointer(engine);
      return;
    default:
      break;
  }
  if (engine.layout->export_target.get()) {
    take_back_input(engine, std::nullopt,
                    "A shortcut was pressed, so the keyboard and mouse are back on this computer.",
                    true);
  }
  switch (action->kind) {
    case HotkeyAction::kQuickSwitch:
      quick_switch(engine, action->mouse);
      break;
    case HotkeyAction::kOpenSettings:
      engine.log("[Hotkey Triggered] open_settings");
      break;
    case HotkeyAction::kSwitchTo: {
      std::string node_id, machine_name;
      {
        std::shared_lock lock(engine.config->lock);
        node_id = engine.config->value.NodeId;
        machine_name = engine.config->value.MachineName;
      }
      bool here = action->node_id == node_id || action->node_id == machine_name;
      switch_to_peer(engine, here ? node_id : action->node_id);
      break;
    }
    default:
      break;
  }
}

}  // namespace veldrune
