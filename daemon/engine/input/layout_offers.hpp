// How a screen layout reaches this computer and the others: `store_screen_layout`, the one door
// every new arrangement passes through; `push_layout` and the layout_push request; the
// offer a computer this one does not trust leaves for the user; accepting, declining and
// clearing; and the setup switch the screen words share.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/peers/peer_services.hpp"

namespace veldrune {

class Engine;

// Installs the layout (keeping newer screen names and sizes), saves it, drops an offer it
// makes stale, lets go of crossings it no longer allows, rebinds the shortcuts, restarts the
// clipboard peers, announces it and records the reason as the layout event.
void store_screen_layout(Engine& engine, Layout layout, const std::string& reason);

// One layout_push per computer (not this one), each on a task thread.
void push_layout(Engine& engine, const std::vector<std::string>& node_ids);
void push_layout_to_peer(Engine& engine, const std::string& node_id);

// "layout_push" for any computer that asks for the layout service: from a computer that
// this one trusts, or that the installed layout places with the session's key, a newer
// layout is installed; from any other it waits as an offer for the user.
HandlerRegistration layout_push_handler(std::weak_ptr<Engine> engine);

// Accepts the pending offer: "Screen layout accepted." or the refusal. `bypass` skips the
// desk check (a computer admitted to the desk).
std::expected<std::string, std::string> accept_layout_offer(Engine& engine, bool bypass);
std::expected<std::string, std::string> decline_layout_offer(Engine& engine);
// An empty, newer layout authored here, pushed to the computers placed before.
std::string clear_screen_layout(Engine& engine);

// SetupDone = done (saved); the setup wizard shows again when not done.
std::string handle_setup_command(Engine& engine, bool done);

// One input of a monitor as the state document shows it.
struct MonitorInputHolder {
  std::string node_id, machine_name, how;
};
J monitor_input_json(std::uint8_t code, bool empty, const std::optional<MonitorInputHolder>& on,
                     const std::vector<std::string>& maybe);

}  // namespace veldrune
