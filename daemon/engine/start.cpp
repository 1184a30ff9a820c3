#include "daemon/engine/start.hpp"

#include "core/log.hpp"
#include "daemon/engine/commands.hpp"
#include "daemon/crash.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/maintenance.hpp"
#include "daemon/engine/state.hpp"
#include "daemon/linux/permissions.hpp"
#include "daemon/engine/os_helpers.hpp"
#include "daemon/engine/watchdog.hpp"
#include "daemon/ipc.hpp"

namespace veldrune {
namespace {

void start_capture(const std::shared_ptr<Engine>& engine) {
  if (!engine->platform.capture) return;
  std::weak_ptr<Engine> weak = engine;
  auto callback = std::make_shared<std::function<void(const CaptureEvent&)>>(
      [weak](const CaptureEvent&) {
        // The input-sharing code takes these events over; until then they are dropped.
        (void)weak.lock();
      });
  if (auto started = engine->platform.capture->start_capture(callback); !started) {
    engine->log(fmt::format("Input capture: {}", started.error()));
  }
}

void start_command_pipe(const std::shared_ptr<Engine>& engine) {
  std::weak_ptr<Engine> weak = engine;
  std::string name = pipe_endpoint_name(engine->paths.instance_suffix());
  auto on_line = [weak](std::string line) {
    if (auto strong = weak.lock()) dispatch_command(strong, line);
  };
  auto listener = open_pipe_listener(name, on_line, {});
  if (!listener) {
    engine->log(pipe_error_message(listener.error()));
    return;
  }
  engine->set_pipe_listener(std::move(*listener));
  engine->log(pipe_listening_message(name));
}

// The state document's sources that exist in this build; the rest keep their defaults.
void install_state_inputs(const std::shared_ptr<Engine>& engine) {
  auto identity = engine->identity;
  auto trust = engine->trust;
  engine->state->update_inputs([&](StateInputs& in) {
    in.identity_key_text = [identity] { return identity ? identity->public_key_text() : ""; };
    in.trust_entries = [trust] {
      std::vector<StateTrustEntry> entries;
      for (const auto& t : trust_entries(*trust)) {
        entries.push_back({t.node_id, t.machine, t.key, t.allow_tools, t.same_monitor,
                           t.proven_utc, t.proof_failed_utc});
      }
      return entries;
    };
    in.permissions = [] {
      std::uint32_t granted = input_permissions();
      return PermissionsView{(granted & kPermissionAccessibility) != 0,
                             (granted & kPermissionInputMonitoring) != 0,
                             (granted & kPermissionPostEvents) != 0};
    };
  });
  // Trust changes show in the document.
  std::weak_ptr<Engine> weak = engine;
  add_trust_listener(*trust, [weak] {
    if (auto strong = weak.lock()) schedule_state_write(*strong);
  });
}

}  // namespace

std::expected<void, std::string> start_engine(const std::shared_ptr<Engine>& engine) {
  start_capture(engine);
  install_state_inputs(engine);
  start_command_pipe(engine);
  engine->add_thread(std::thread(state_writer_loop, std::weak_ptr<Engine>(engine), engine->state));
  spawn_worker(engine, "maintenance", std::chrono::seconds(3), std::chrono::seconds(5),
               maintenance_round);
  NoticeFn notice = [](const std::string& title, const std::string& text) {
    show_notification(title, text);
  };
  start_crash_notices(engine, notice);
  start_watchdog(engine, notice);
  start_crash_test(engine);
  // The settings application reads the document from the start, not only after a change.
  schedule_state_write(*engine);
  return {};
}

}  // namespace veldrune
