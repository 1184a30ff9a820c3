#include "daemon/engine/input/screen_commands.hpp"

#include <fmt/format.h>

#include "core/discovery/discovery.hpp"
#include "core/json.hpp"
#include "core/layout/layout_words.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/trust.hpp"
#include "core/text.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/layout_offers.hpp"
#include "daemon/engine/input/screens.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/state.hpp"

namespace veldrune {
namespace {

// The request id of the argument object, when it has a text one.
std::string request_id(const std::string& argument) {
  auto parsed = parse_json(argument);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("rid");
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> placed_in(const Layout& layout) {
  std::vector<std::string> ids;
  for (const auto& [node_id, placement] : layout.placements) ids.push_back(node_id);
  return ids;
}

std::expected<std::string, std::string> layout_set(Engine& engine, const std::string& argument) {
  LayoutSetContext context;
  context.current = engine.layout->current_screen_layout();
  context.own_node_id = engine.layout->own_node_id();
  context.own_key = engine.identity ? engine.identity->public_key_text() : std::string();
  context.screens = current_geometry(engine, context.current).screens;
  std::map<std::string, PeerInfo> seen;  // by the node id asked for, for the desk check
  context.find_peer = [&](std::string_view id) -> std::optional<LayoutCandidate> {
    auto peer = find_peer(engine.peer_tables, id);
    if (!peer) return std::nullopt;
    seen[peer->node_id] = *peer;
    return LayoutCandidate{peer->node_id, peer->machine_name, peer->layout, peer->node_key};
  };
  context.identity_changed = [&](const LayoutCandidate& c) {
    return !is_valid_public_key(c.key) || trusted_key_differs(*engine.trust, c.node_id, c.key);
  };
  context.allowed_by_desk = [&](const LayoutCandidate& c) {
    auto it = seen.find(c.node_id);
    return it == seen.end() || peer_allowed_by_desk(engine, it->second);
  };
  context.now = utc_now_ticks();
  auto built = build_layout_set(argument, context);
  if (!built) return std::unexpected(built.error());
  const bool active = layout_includes(*built, context.own_node_id);
  std::vector<std::string> placed = placed_in(*built);
  store_screen_layout(engine, std::move(*built), "The screen layout was arranged on this computer.");
  push_layout(engine, placed);
  if (active) return "Screen layout saved.";
  return "Screen layout saved. Place this computer and at least one other to let the pointer "
         "cross.";
}

std::expected<std::string, std::string> screen_set(Engine& engine, const std::string& argument) {
  auto built = build_screen_set(argument, engine.layout->current_screen_layout(),
                                engine.layout->own_node_id(), utc_now_ticks());
  if (!built) return std::unexpected(built.error());
  std::vector<std::string> placed = placed_in(*built);
  store_screen_layout(engine, std::move(*built), "A screen's details were changed on this computer.");
  push_layout(engine, placed);
  return "Saved.";
}

}  // namespace

std::expected<std::string, std::string> run_screen_word(Engine& engine, const std::string& word,
                                                        const std::string& argument) {
  if (word == "layout_set") return layout_set(engine, argument);
  if (word == "layout_clear") return clear_screen_layout(engine);
  if (word == "layout_accept") return accept_layout_offer(engine, false);
  if (word == "layout_decline") return decline_layout_offer(engine);
  if (word == "screen_set") return screen_set(engine, argument);
  if (word == "setup_done") return handle_setup_command(engine, true);
  if (word == "setup_restart") return handle_setup_command(engine, false);
  if (word == "port_set" || word == "port_empty") return handle_port_command(engine, word, argument);
  return std::unexpected(fmt::format("Unknown command: {}", word));
}

void handle_screen_command(Engine& engine, const std::string& word, const std::string& argument) {
  auto outcome = run_screen_word(engine, word, argument);
  const std::string message = outcome ? *outcome : outcome.error();
  if (std::string rid = request_id(argument); !is_blank(rid)) {
    record_command_result(*engine.state, rid, outcome.has_value(), message);
  }
  if (!outcome) engine.log(fmt::format("[Screen layout] {} refused: {}", word, message));
  write_state_file(engine, *engine.state);
}

}  // namespace veldrune
