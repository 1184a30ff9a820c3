#include "daemon/engine/input/signin.hpp"

#include <unistd.h>

#include <shared_mutex>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/input_stream.hpp"
#include "daemon/engine/periodic_jobs.hpp"

namespace veldrune {
namespace {

using Steady = std::chrono::steady_clock;

bool sign_in_screen_on(Engine& engine) {
  std::shared_lock lock(engine.config->lock);
  return engine.config->value.SignInScreen;
}

std::uint16_t input_port_of(Engine& engine) {
  std::shared_lock lock(engine.config->lock);
  return effective_input_port(engine.config->value.InputPort);
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string handoff_text(std::uint16_t input_port) {
  return json_to_text(J::object()
                          .f("released", true)
                          .f("session_id", 0)
                          .f("input_port", input_port)
                          .f("pid", static_cast<std::int64_t>(::getpid()))
                          .f("since_utc", ticks_json(utc_now_ticks())));
}

}  // namespace

std::string signin_helper_status(bool test_platform, const SigninHelperFiles& files) {
  if (test_platform) {
    auto switched = env_var("VELDRUNE_TEST_SIGNIN_HELPER");
    if (switched == "running" || switched == "stopped") return *switched;
    return "missing";
  }
  std::error_code ec;
  if (!std::filesystem::exists(files.service, ec)) return "missing";
  return std::filesystem::exists(files.program, ec) ? "installed" : "missing";
}

std::string signin_heartbeat_text(PeerInfo heartbeat) {
  heartbeat.is_focused = false;
  heartbeat.folders_gen.clear();
  heartbeat.layout = 0;  // the layout's screens and crossings go with it
  return json_to_text(heartbeat_json(heartbeat));
}

void write_signin_heartbeat(Engine& engine, Steady::time_point now) {
  const bool on = sign_in_screen_on(engine);
  const std::filesystem::path path = engine.paths.data_dir / kSigninHeartbeatFile;
  std::string text, compared;
  if (on) {
    // Built before the mutex is taken: the heartbeat hook reads much of the engine.
    PeerInfo heartbeat = engine.discovery->own_heartbeat();
    text = signin_heartbeat_text(heartbeat);
    // The heartbeat's own time changes on every pass; without it, the text says whether
    // anything the helper uses changed.
    heartbeat.timestamp_utc = 0;
    compared = signin_heartbeat_text(heartbeat);
  }
  std::lock_guard lock(engine.signin->mutex);
  if (!on) {
    engine.signin->last_write.reset();
    remove_quietly(path);
    return;
  }
  const auto& last = engine.signin->last_write;
  if (last && now - last->at < kSigninHeartbeatRefresh && last->compared == compared) return;
  if (!write_file_atomic(path, text)) return;
  engine.signin->last_write = SigninState::Write{now, std::move(compared)};
}

bool signin_session_locked(bool setting_on, bool test_platform) {
  if (!setting_on || !test_platform) return false;
  auto file = env_var("VELDRUNE_TEST_SESSION_FILE");
  if (!file || file->empty()) return false;
  auto content = read_file(*file);
  return content && trim_text(*content) == "locked";
}

void signin_session_watch_pass(Engine& engine) {
  const bool hand = signin_session_locked(sign_in_screen_on(engine), engine.test_platform) &&
                    signin_helper_status(engine.test_platform) == "running";
  const std::filesystem::path handoff = engine.paths.data_dir / kSigninHandoffFile;
  std::unique_lock lock(engine.signin->mutex);
  if (hand && engine.signin->handed) return;
  if (hand) {
    engine.input->set_signin_handoff(true);
    (void)write_file_atomic(handoff, handoff_text(input_port_of(engine)));
    engine.signin->handed = true;
    lock.unlock();
    engine.log(
        "[Sign-in] Session locked: the input port is the sign-in service's until it is "
        "unlocked.");
    schedule_state_write(engine);
    return;
  }
  if (engine.signin->handed) {
    remove_quietly(handoff);
    engine.input->set_signin_handoff(false);
    engine.signin->handed = false;
    lock.unlock();
    engine.log("[Sign-in] Session unlocked: the input port is this engine's again.");
    schedule_state_write(engine);
    return;
  }
  remove_quietly(handoff);
  lock.unlock();
  engine.input->retry_input_receiver();
}

void start_signin_session_watch(PeriodicJobs& jobs) {
  jobs.add("signin-handoff", std::chrono::seconds(1), std::chrono::seconds(1),
           signin_session_watch_pass);
}

}  // namespace veldrune
