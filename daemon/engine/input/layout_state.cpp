#include "daemon/engine/input/layout_state.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/discovery/discovery.hpp"
#include "core/peers/peer_client.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/input_stream.hpp"

namespace veldrune {
namespace {

constexpr auto kThrottle = std::chrono::seconds(5);

std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::uint8_t modifier_bit(std::uint16_t vk) {
  switch (vk) {
    case 0x10:  // VK_SHIFT
    case 0xA0:  // VK_LSHIFT
    case 0xA1:  // VK_RSHIFT
      return 4;
    case 0x11:  // VK_CONTROL
    case 0xA2:  // VK_LCONTROL
    case 0xA3:  // VK_RCONTROL
      return 1;
    case 0x12:  // VK_MENU
    case 0xA4:  // VK_LMENU
    case 0xA5:  // VK_RMENU
      return 2;
    case 0x5B:  // VK_LWIN
    case 0x5C:  // VK_RWIN
      return 8;
    default:
      return 0;
  }
}

std::optional<CrossingGate::Pass> CrossingGate::try_enter() {
  std::lock_guard lock(mutex_);
  if (busy_) return std::nullopt;
  busy_ = true;
  return Pass(this);
}

std::optional<CrossingGate::Pass> CrossingGate::enter_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!left_.wait_for(lock, limit, [this] { return !busy_; })) return std::nullopt;
  busy_ = true;
  return Pass(this);
}

void CrossingGate::leave() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  left_.notify_one();
}

LayoutState::LayoutState(std::string own_node_id, std::filesystem::path layout_path, Layout layout,
                         Now now)
    : own_node_id_(std::move(own_node_id)),
      layout_path_(std::move(layout_path)),
      now_(std::move(now)),
      layout_(std::move(layout)) {}

Layout LayoutState::current_screen_layout() const {
  std::shared_lock lock(layout_lock_);
  return layout_;
}

void LayoutState::install_layout(Layout layout) {
  {
    std::unique_lock lock(layout_lock_);
    layout_ = std::move(layout);
  }
  ++installs_;
  worker_wake.ring();
}

bool LayoutState::log_throttle(const std::string& key) {
  const SteadyTime now = now_();
  return throttle_.with([&](std::map<std::string, SteadyTime>& times) {
    auto it = times.find(key);
    if (it != times.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kThrottle) {
      return false;
    }
    times[key] = now;
    return true;
  });
}

void LayoutState::note_injected_motion(const InputEvent& event) {
  if (event.type != InputEvent::kMoveRelative) return;
  const bool first = pointer_watch.with([&](PointerWatch& watch) {
    const bool none_waiting = watch.dx == 0 && watch.dy == 0;
    watch.dx = saturating_add(watch.dx, event.dx);
    watch.dy = saturating_add(watch.dy, event.dy);
    return none_waiting;
  });
  // Only the motion that finds none waiting wakes the worker: the ones after it add to what
  // its next look at the pointer takes up, and cost no wake-up of their own.
  if (first) worker_wake.nudge();
}

void layout_event(Engine& engine, const std::string& text) {
  engine.log(fmt::format("[Screen layout] {}", text));
  engine.layout->last_event.set(text);
  schedule_state_write(engine);
}

PointerLocation pointer_location(Engine& engine) {
  if (auto target = engine.layout->export_target.get()) return {target->node_id, std::nullopt};
  if (auto destination = engine.input->sending_to()) {
    const IpAddress ip = destination->ip.canonical();
    for (const PeerInfo& peer : all_peers(engine.peer_tables)) {
      if (peer_has_address(peer, ip)) return {peer.node_id, std::nullopt};
    }
  }
  PointerLocation here{engine.layout->own_node_id(), std::nullopt};
  if (!engine.platform.injection) return here;
  auto [screens, refreshed] = engine.layout->local_screens.get();
  // Alone on one screen, the pointer is on it. Asking the display would open the connection
  // that injects input, which an engine keeps closed until another computer is heard (the pass
  // that computer's arrival wakes opens it, before it could send any input).
  const bool heard = !engine.peer_tables.a->is_empty() || !engine.peer_tables.b->is_empty();
  if (!heard && screens.size() == 1 && screens[0].width > 0 && screens[0].height > 0) {
    here.screen_key = screen_key(here.node_id, screens[0]);
    return here;
  }
  auto position = engine.platform.injection->pointer_position();
  if (!position) return here;
  for (const ScreenInfo& screen : screens) {
    if (rect_contains_px(PxRect{screen.x, screen.y, screen.width, screen.height}, position->first,
                         position->second)) {
      here.screen_key = screen_key(here.node_id, screen);
      break;
    }
  }
  return here;
}

std::expected<WireMessage, std::string> layout_session_request(Engine& engine,
                                                               const PeerInfo& record,
                                                               const WireMessage& request,
                                                               std::chrono::milliseconds time_out) {
  if (!record.address) return std::unexpected("not reachable");
  const std::chrono::milliseconds limit = time_out;
  auto session =
      open_peer_session(record.address->ip, static_cast<std::uint16_t>(record.services_port),
                        *engine.identity, own_node_id(*engine.config), record.node_id,
                        record.node_key, limit, std::string("Layout"), limit);
  if (!session) return std::unexpected(std::move(session.error()));
  auto reply = peer_request(**session, request, limit);
  (*session)->say_bye();
  return reply;
}

}  // namespace veldrune
