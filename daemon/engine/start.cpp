#include "daemon/engine/start.hpp"

#include "core/log.hpp"
#include "daemon/engine/commands.hpp"
#include "daemon/crash.hpp"
#include "daemon/engine/engine.hpp"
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

}  // namespace

std::expected<void, std::string> start_engine(const std::shared_ptr<Engine>& engine) {
  start_capture(engine);
  start_command_pipe(engine);
  NoticeFn notice = [](const std::string& title, const std::string& text) {
    show_notification(title, text);
  };
  start_crash_notices(engine, notice);
  start_watchdog(engine, notice);
  start_crash_test(engine);
  return {};
}

}  // namespace veldrune
