#include "daemon/engine/input/layout_offers.hpp"

#include <fmt/format.h>

#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/net.hpp"
#include "core/peers/trust.hpp"
#include "core/text.hpp"
#include "daemon/engine/acceptance.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/crossing.hpp"
#include "daemon/engine/input/shortcuts.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/offices/desks.hpp"
#include "daemon/engine/offices/policy.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr auto kPushTimeout = 3s;

// The machine name discovery knows, else the node id.
std::string display_name(Engine& engine, const std::string& node_id) {
  auto peer = find_peer(engine.peer_tables, node_id);
  return peer ? peer->machine_name : node_id;
}

// A computer this computer's user knows with this key: accepted, or recorded in the trust store
// with it (the user decided something about it, or declined it). Anyone else is a stranger,
// whatever name it gives itself.
bool knows_sender(Engine& engine, std::string_view node_id, std::string_view key) {
  if (key.empty()) return false;
  if (is_accepted_computer(engine, node_id, key)) return true;
  auto entry = find_trusted(*engine.trust, node_id);
  return entry && entry->key == key;
}

// Holds the offer for the user in place of the one held, unless that one is a known computer's
// and this one a stranger's. A known computer's offer takes a stranger's place whatever their
// versions (a stranger may claim any); otherwise only a newer offer takes the place. True when
// it was held.
bool hold_offer(Engine& engine, Layout offered, const std::string& sender,
                const std::string& sender_key, const std::string& name) {
  // Judged outside the offer's lock: the trust store and the layout have locks of their own.
  const bool sender_known = knows_sender(engine, sender, sender_key);
  auto held = engine.layout->pending_offer.get();
  const bool held_known = held && knows_sender(engine, held->sender_node_id, held->sender_key);
  return engine.layout->pending_offer.with([&](std::optional<LayoutOffer>& offer) {
    if (offer) {
      // One that changed hands since it was judged counts as known.
      const bool judged = held && offer->sender_node_id == held->sender_node_id &&
                          offer->sender_key == held->sender_key;
      const bool offer_known = !judged || held_known;
      const bool same_sender = eq_ignore_case(offer->sender_node_id, sender);
      if (!same_sender && offer_known && !sender_known) return false;
      const bool outranks = !same_sender && sender_known && !offer_known;
      if (!outranks && !layout_is_newer(offered, offer->layout)) return false;
    }
    offer = LayoutOffer{std::move(offered), sender, name, sender_key};
    return true;
  });
}

WireMessage handle_layout_push(Engine& engine, PeerSession& session, const WireMessage& request) {
  const std::string& sender = session.peer_id();
  const std::string& sender_key = session.peer_key();
  if (!request.layout) return WireMessage::error("bad layout");
  auto offered = read_layout(request.layout->to_value());
  if (!offered) return WireMessage::error("bad layout");
  const std::string& own = engine.layout->own_node_id();
  bool newer = false, placed_sender = false, sender_key_matches = false;
  engine.layout->read_layout([&](const Layout& installed) {
    newer = layout_is_newer(*offered, installed);
    placed_sender = layout_has_placement(installed, sender);
    sender_key_matches = layout_key_matches(installed, sender, sender_key);
  });
  if (!newer) return WireMessage::create("layout_older");
  const Placement* here = layout_placement(*offered, own);
  if (here == nullptr && !placed_sender) return WireMessage::error("not for this computer");
  if (here != nullptr && engine.identity && here->key != engine.identity->public_key_text()) {
    return WireMessage::error("that layout has another identity for this computer");
  }
  if (const Placement* them = layout_placement(*offered, sender); them && them->key != sender_key) {
    return WireMessage::error("that layout has another identity for the sender");
  }
  const std::string name = display_name(engine, sender);
  if (sender_key_matches || is_accepted_computer(engine, sender, sender_key)) {
    store_screen_layout(engine, std::move(*offered), fmt::format("{} changed the screen layout.", name));
    return WireMessage::create("layout_ok");
  }
  // Each computer may put an offer before the user once in a while; asking again sooner
  // changes nothing.
  if (!engine.layout->offer_limit.admit(to_lower_text(sender), std::chrono::steady_clock::now())) {
    return WireMessage::create("layout_offered");
  }
  if (hold_offer(engine, std::move(*offered), sender, sender_key, name)) {
    layout_event(engine, fmt::format("{} arranged its screens next to this computer's. Accept it "
                                     "in Settings > Screen layout to let the pointer cross.",
                                     name));
  }
  return WireMessage::create("layout_offered");
}

}  // namespace

void store_screen_layout(Engine& engine, Layout layout, const std::string& reason) {
  LayoutState& state = *engine.layout;
  {
    std::lock_guard store(state.store_lock);
    state.read_layout([&](const Layout& installed) {
      if (installed.screens_version > layout.screens_version) {
        layout.screens = installed.screens;
        layout.screens_version = installed.screens_version;
      }
    });
    if (auto saved = save_screen_layout(layout, state.layout_path()); !saved) {
      engine.log(fmt::format("[Screen layout] Could not save the screen layout: {}", saved.error()));
    }
    state.install_layout(layout);
  }
  state.pending_offer.with([&](std::optional<LayoutOffer>& offer) {
    if (offer && !layout_is_newer(offer->layout, layout)) offer.reset();
  });
  const bool includes = layout_includes(layout, state.own_node_id());
  if (!includes) state.keep_local = false;
  if (auto target = state.export_target.get();
      target && (!includes || !layout_has_placement(layout, target->node_id))) {
    take_back_input(engine, std::nullopt,
                    "The screen layout changed, so the keyboard and mouse are back on this "
                    "computer.",
                    true);
  }
  if (auto controller = state.controller.get();
      controller && (!includes || !layout_has_placement(layout, controller->node_id))) {
    release_controller(engine, controller->node_id,
                       "The screen layout changed, so the other keyboard and mouse were let go "
                       "here.");
  }
  apply_shortcuts(engine);
  refresh_clipboard_peers(engine);
  announce_now(engine);
  layout_event(engine, reason);
}

void push_layout(Engine& engine, const std::vector<std::string>& node_ids) {
  for (const std::string& id : node_ids) {
    if (eq_ignore_case(id, engine.layout->own_node_id())) continue;
    spawn_one_shot(engine.shared_from_this(), [id](Engine& e) { push_layout_to_peer(e, id); });
  }
}

void push_layout_to_peer(Engine& engine, const std::string& node_id) {
  auto peer = find_peer(engine.peer_tables, node_id);
  if (!peer || peer->layout < 1) return;
  engine.layout->push_times.with(
      [&](auto& times) { times[to_lower_text(node_id)] = std::chrono::steady_clock::now(); });
  WireMessage request = WireMessage::create("layout_push");
  request.layout = layout_json(engine.layout->current_screen_layout());
  auto reply = layout_session_request(engine, *peer, request, kPushTimeout);
  if (!reply) {
    engine.log(fmt::format("[Screen layout] Could not send the screen layout to {}: {}",
                           peer->machine_name, reply.error()));
    return;
  }
  if (reply->t == "layout_offered" && engine.layout->log_throttle("offered:" + peer->node_id)) {
    engine.log(fmt::format(
        "[Screen layout] Sent the screen layout to {}; it waits there until someone accepts it.",
        peer->machine_name));
  }
}

HandlerRegistration layout_push_handler(std::weak_ptr<Engine> weak) {
  return {"layout_push", kAccessLayoutOffer,
          handle_with_engine(std::move(weak), [](WireMessage& reply, Engine& engine,
                                                 PeerSession& session, const WireMessage& request) {
            reply = handle_layout_push(engine, session, request);
          })};
}

std::expected<std::string, std::string> accept_layout_offer(Engine& engine, bool bypass) {
  if (!bypass && desks_locked(engine)) {
    auto sender = layout_offer_sender(engine);
    if (sender && !on_my_desk(engine, sender->node_id)) {
      return std::unexpected("Your administrator decides which computers join a desk.");
    }
  }
  auto offer = engine.layout->pending_offer.exchange(std::nullopt);
  if (!offer) return std::unexpected("There is no screen layout to accept.");
  if (!layout_is_newer(offer->layout, engine.layout->current_screen_layout())) {
    schedule_state_write(engine);
    return std::unexpected("This computer already has a newer screen layout.");
  }
  store_screen_layout(engine, std::move(offer->layout),
                      fmt::format("Accepted the screen layout from {}.", offer->sender_name));
  return "Screen layout accepted.";
}

std::expected<std::string, std::string> decline_layout_offer(Engine& engine) {
  auto offer = engine.layout->pending_offer.exchange(std::nullopt);
  if (!offer) return std::unexpected("There is no screen layout to decline.");
  engine.log(fmt::format("[Screen layout] Declined the screen layout from {}.", offer->sender_name));
  schedule_state_write(engine);
  return "Screen layout declined.";
}

std::string clear_screen_layout(Engine& engine) {
  Layout before = engine.layout->current_screen_layout();
  Layout cleared;
  cleared.version = next_layout_version(before.version, utc_now_ticks());
  cleared.author = engine.layout->own_node_id();
  cleared.options = before.options;
  cleared.screens = before.screens;
  cleared.screens_version = before.screens_version;
  store_screen_layout(engine, std::move(cleared),
                      "The screen layout was cleared. Screen edges are walls again.");
  std::vector<std::string> placed;
  for (const auto& [node_id, placement] : before.placements) placed.push_back(node_id);
  push_layout(engine, placed);
  return "Screen layout cleared.";
}

std::string handle_setup_command(Engine& engine, bool done) {
  EffectivePolicy policy = effective_policy(engine);
  {
    std::unique_lock lock(engine.config->lock);
    engine.config->value.SetupDone = done;
    apply_policy_to_config(engine, engine.config->value, policy);
    save_config(engine.config->value, engine.config->path);
  }
  engine.setup_shown = !done;
  schedule_state_write(engine);
  return done ? "Set up." : "Setup will start again.";
}

J monitor_input_json(std::uint8_t code, bool empty, const std::optional<MonitorInputHolder>& on,
                     const std::vector<std::string>& maybe) {
  return J::object()
      .f("code", code)
      .f("name", input_source_name(code))
      .f("empty", empty)
      .f("node_id", on ? on->node_id : std::string())
      .f("machine_name", on ? on->machine_name : std::string())
      .f("how", on ? on->how : std::string("unknown"))
      .f("maybe", maybe);
}

}  // namespace veldrune
