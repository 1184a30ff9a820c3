// Showing where the pointer is: the screen under it lights up. The engine has no windows: it
// publishes the rectangle in its state document (`flash`) and the settings application of
// that computer draws it. When the pointer is on another computer, that one is asked.
#pragma once

#include <memory>

#include "core/discovery/heartbeat.hpp"
#include "core/peers/peer_services.hpp"
#include "daemon/engine/state_sections.hpp"  // FlashView

namespace veldrune {

class Engine;

// Flashes the local screen under the pointer, else the first one.
void find_pointer_local(Engine& engine);
// Publishes the screen's rectangle and writes the state document at once.
void flash_screen(Engine& engine, const ScreenInfo& screen);
// Asks that computer to flash (2 s at most); a failure is logged.
void request_find_pointer(Engine& engine, const PeerInfo& peer);
// "find_pointer" (the Layout access).
HandlerRegistration find_pointer_handler(std::weak_ptr<Engine> engine);
// The last flash, for the state document.
FlashView flash_view(Engine& engine);

}  // namespace veldrune
