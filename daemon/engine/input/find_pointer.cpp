#include "daemon/engine/input/find_pointer.hpp"

#include <fmt/format.h>

#include "core/net.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/state.hpp"

namespace veldrune {

using namespace std::chrono_literals;

void find_pointer_local(Engine& engine) {
  std::vector<ScreenInfo> screens = engine.layout->local_screens.get().first;
  if (screens.empty()) return;
  std::optional<std::pair<std::int32_t, std::int32_t>> at;
  if (engine.platform.injection) at = engine.platform.injection->pointer_position();
  const ScreenInfo* under = &screens.front();
  if (at) {
    for (const ScreenInfo& s : screens) {
      if (rect_contains_px({s.x, s.y, s.width, s.height}, at->first, at->second)) {
        under = &s;
        break;
      }
    }
  }
  flash_screen(engine, *under);
}

void flash_screen(Engine& engine, const ScreenInfo& screen) {
  engine.layout->flash.set({screen.x, screen.y, screen.width, screen.height});
  engine.layout->flash_seq.fetch_add(1);
  // At once rather than after the usual 200 ms, on a thread of its own so that a crossing
  // never waits for the file.
  spawn_one_shot(engine.shared_from_this(), [](Engine& e) { write_state_file(e, *e.state); });
}

void request_find_pointer(Engine& engine, const PeerInfo& peer) {
  auto reply = layout_session_request(engine, peer, WireMessage::create("find_pointer"), 2s);
  if (!reply) {
    engine.log(fmt::format("[Find pointer] {} didn't answer: {}", peer.machine_name, reply.error()));
  }
}

HandlerRegistration find_pointer_handler(std::weak_ptr<Engine> weak) {
  return {"find_pointer", kAccessLayout,
          handle_with_engine(std::move(weak), [](WireMessage& reply, Engine& engine, PeerSession&,
                                                 const WireMessage&) {
            find_pointer_local(engine);
            reply = WireMessage::create("find_pointer_ok");
          })};
}

FlashView flash_view(Engine& engine) {
  std::uint64_t seq = engine.layout->flash_seq.load();
  FlashRect r = engine.layout->flash.get();
  return {seq, r.x, r.y, r.w, r.h};
}

}  // namespace veldrune
