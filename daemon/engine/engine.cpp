#include "daemon/engine/engine.hpp"

#include <pthread.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "daemon/crash.hpp"
#include "daemon/engine/account/account.hpp"
#include "daemon/engine/account/account_signin.hpp"
#include "daemon/engine/core_services.hpp"
#include "daemon/engine/input/focus.hpp"
#include "daemon/engine/input/input_keys.hpp"
#include "daemon/engine/input/input_stream.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/input/signin.hpp"
#include "daemon/engine/monitors/monitor_checks.hpp"
#include "daemon/engine/offices/desks.hpp"
#include "daemon/engine/offices/install_page_setting.hpp"
#include "daemon/engine/offices/policy_defaults.hpp"
#include "daemon/engine/offices/settings_sync.hpp"
#include "daemon/engine/sound_routing.hpp"
#include "daemon/engine/state.hpp"

namespace veldrune {
namespace {

std::shared_ptr<InputPeers> make_input_peers(const Engine& e) {
  return std::make_shared<InputPeers>(InputPeers::Context{e.identity, e.peer_tables, e.layout});
}

std::shared_ptr<FocusManager> make_focus(const Engine& e) {
  auto config = e.config;
  FocusContext context;
  context.self = [config] {
    std::shared_lock lock(config->lock);
    const Config& c = config->value;
    return FocusSelf{c.NodeId, c.MachineName, c.HasLocalInput && c.ShareLocalInput};
  };
  context.input_port = [config] {
    std::shared_lock lock(config->lock);
    return config->value.InputPort;
  };
  context.tables = e.peer_tables;
  context.accepted = [peers = e.input_peers](const PeerInfo& peer) {
    return peers->peer_accepted(peer.node_id, peer.node_key);
  };
  context.broadcast = [signer = e.signer, discovery = e.discovery,
                       directed = e.directed](const J& message) {
    if (signer && discovery) broadcast_message(*signer, *discovery, directed.get(), message);
  };
  return std::make_shared<FocusManager>(std::move(context));
}

std::shared_ptr<InputStream> make_input_stream(const Engine& e) {
  auto config = e.config;
  InputStreamContext context;
  context.capture = e.platform.capture;
  context.injection = e.platform.injection;
  // Read for every datagram received and when a crossing starts or ends: never behind a
  // configuration write.
  auto settings = std::make_shared<ConfigCopy<InputSettings>>(config, [](const Config& c) {
    return InputSettings{c.InputPort, c.AllowRemoteMouseControl, c.AllowRemoteKeyboardControl};
  });
  context.settings = [settings] { return settings->get(); };
  context.log = [](const std::string& line) { write_log(line); };
  context.from_group = [peers = e.input_peers](const IpAddress& ip) {
    return peers->group_has(ip);
  };
  context.trace = input_trace_enabled();
  context.thread_start = [] { install_thread_signal_stack(); };
  return std::make_shared<InputStream>(std::move(context));
}

}  // namespace
}  // namespace veldrune
#include "daemon/ipc.hpp"

namespace veldrune {

Engine::Engine(EngineParts parts)
    : paths(std::move(parts.paths)),
      config(std::move(parts.config)),
      platform(std::move(parts.platform)),
      identity(std::move(parts.identity)),
      http(std::move(parts.http)),
      trust(std::move(parts.trust)),
      peer_trust(std::move(parts.peer_trust)),
      peer_tables(std::move(parts.peer_tables)),
      discovery(std::move(parts.discovery)),
      directed(std::move(parts.directed)),
      signer(std::move(parts.signer)),
      peer_services(std::move(parts.peer_services)),
      log_sink(std::make_shared<std::function<void(const std::string&)>>(
          [](const std::string& line) { write_log(line); })),
      services_port(parts.services_port),
      test_platform(parts.test_platform),
      state_path(peer_features_state_path(paths.data_dir)),
      settings_state_path(paths.data_dir / "settings-state.json"),
      executable_dir(std::move(parts.executable_dir)),
      layout(parts.layout
                 ? std::move(parts.layout)
                 : std::make_shared<LayoutState>(own_node_id(*config),
                                                 screen_layout_path(paths.data_dir), Layout{})),
      input_peers(make_input_peers(*this)),
      focus(make_focus(*this)),
      input(make_input_stream(*this)),
      account(parts.account ? std::move(parts.account)
                            : load_account(paths.data_dir, kDefaultAccountUrl, kDefaultAccountUrl,
                                           "", AccountHooks{})),
      settings_pipe_name(veldrune::settings_pipe_name(paths.instance_suffix())),
      flyout_pipe_name(veldrune::flyout_pipe_name(paths.instance_suffix())),
      started(std::chrono::steady_clock::now()),
      run_task(parts.run_task ? std::move(parts.run_task) : run_on_task_thread),
      routing(std::make_unique<SoundRoutingState>()),
      policy_defaults(std::make_unique<PolicyDefaults>()),
      desks(std::make_unique<DeskState>()),
      settings_sync(std::make_unique<SettingsSyncFile>()),
      monitor_checks(std::make_unique<MonitorCheckTable>()),
      signin(std::make_unique<SigninState>()),
      install_page(std::make_unique<InstallPageState>()),
      state(std::make_shared<StateWriter>(state_path)) {}

Engine::~Engine() {
  state->stop();
  ports.claimed_wake->close();
}

void Engine::request_stop(std::uint8_t code) {
  {
    std::lock_guard lock(stop_mutex_);
    if (stop_code_ == kStopNone) stop_code_ = code;
  }
  stop_cv_.notify_all();
  layout->worker_wake.close();
  ports.claimed_wake->close();
  state->stop();
}

std::uint8_t Engine::stop_code() const {
  std::lock_guard lock(stop_mutex_);
  return stop_code_;
}

bool Engine::wait_unless_stopping(std::chrono::nanoseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  std::unique_lock lock(stop_mutex_);
  for (;;) {
    if (stop_code_ != kStopNone || stopping.load()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return true;
    stop_cv_.wait_until(lock, deadline);
  }
}

std::uint8_t Engine::wait_for_stop_code(std::chrono::nanoseconds limit) {
  std::unique_lock lock(stop_mutex_);
  stop_cv_.wait_for(lock, limit, [&] { return stop_code_ != kStopNone; });
  return stop_code_;
}

void Engine::notify_stop_waiters() {
  { std::lock_guard lock(stop_mutex_); }
  stop_cv_.notify_all();
}

void Engine::touch_stop_lock() const { std::lock_guard lock(stop_mutex_); }

void Engine::add_thread(std::thread thread) {
  std::lock_guard lock(threads_mutex_);
  threads_.push_back(std::move(thread));
}

std::vector<std::thread> Engine::take_threads() {
  std::lock_guard lock(threads_mutex_);
  return std::exchange(threads_, {});
}

void Engine::touch_thread_lock() const { std::lock_guard lock(threads_mutex_); }

bool Engine::set_core_services(std::shared_ptr<CoreServices> services) {
  bool stored = false;
  std::call_once(core_services_once_, [&] {
    core_services_ = std::move(services);
    core_services_set_.store(true, std::memory_order_release);
    stored = true;
  });
  return stored;
}

std::shared_ptr<CoreServices> Engine::core_services() const {
  if (core_services_set_.load(std::memory_order_acquire)) return core_services_;
  return std::make_shared<NullCoreServices>();
}

void Engine::set_peer_listener(PeerListener listener) {
  std::lock_guard lock(peer_listener_mutex_);
  peer_listener_ = std::make_unique<PeerListener>(std::move(listener));
}

void Engine::close_peer_listener() {
  std::unique_ptr<PeerListener> closing;
  {
    std::lock_guard lock(peer_listener_mutex_);
    closing = std::move(peer_listener_);
  }
}

void Engine::set_pipe_listener(std::shared_ptr<PipeListener> listener) {
  std::lock_guard lock(pipe_mutex_);
  pipe_listener_ = std::move(listener);
}

std::shared_ptr<PipeListener> Engine::take_pipe_listener() {
  std::lock_guard lock(pipe_mutex_);
  return std::exchange(pipe_listener_, nullptr);
}

void schedule_state_write(Engine& engine) { schedule_state_write(*engine.state); }

std::string own_node_id(const SharedConfig& config) {
  std::shared_lock lock(config.lock);
  return config.value.NodeId;
}

void spawn_engine_thread(const std::shared_ptr<Engine>& engine, const std::string& thread_name,
                         std::function<void()> body) {
  try {
    std::thread thread([thread_name, body = std::move(body)] {
      set_thread_name(thread_name);
      install_thread_signal_stack();
      body();
    });
    engine->add_thread(std::move(thread));
  } catch (const std::system_error&) {
    // No thread could be made: the engine runs without it.
  }
}

void spawn_worker(const std::shared_ptr<Engine>& engine, const std::string& name,
                  std::chrono::nanoseconds first_delay, std::chrono::nanoseconds interval,
                  std::function<void(Engine&)> body) {
  std::weak_ptr<Engine> weak = engine;
  spawn_engine_thread(engine, "veldrune-" + name,
                      [weak, name, first_delay, interval, body = std::move(body)] {
                        auto delay = first_delay;
                        for (;;) {
                          auto strong = weak.lock();
                          if (!strong) return;
                          if (!strong->wait_unless_stopping(delay)) return;
                          strong->watchdog.beat(name);
                          body(*strong);
                          strong->watchdog.clear(name);
                          delay = interval;
                        }
                      });
}

PeerHandler handle_with_engine(std::weak_ptr<Engine> engine, EngineRequestHandler handler) {
  return [engine = std::move(engine), handler = std::move(handler)](
             PeerSession& session, const WireMessage& request) -> IoResult<> {
    auto strong = engine.lock();
    if (!strong || strong->stopping.load()) return session.send(WireMessage::error("stopping"));
    WireMessage reply;
    handler(reply, *strong, session, request);
    return session.send(reply);
  };
}

bool spawn_one_shot(std::shared_ptr<Engine> engine, std::function<void(Engine&)> work) {
  // A copy: the engine may go with the dropped work.
  const auto run = engine->run_task;
  return run([engine = std::move(engine), work = std::move(work)] { work(*engine); });
}

}  // namespace veldrune
