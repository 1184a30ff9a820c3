#include "daemon/engine/run.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/peers/identity.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "core/threads.hpp"
#include "core/unique_fd.hpp"
#include "daemon/crash.hpp"
#include "daemon/engine/account/account.hpp"
#include "daemon/engine/core_services.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/input_stream.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/os_helpers.hpp"
#include "daemon/engine/start.hpp"
#include "daemon/fake_platform.hpp"
#include "daemon/ipc.hpp"

extern char** environ;

namespace veldrune {
namespace {

using namespace std::chrono_literals;

// A signal handler may only store and write, so a signal reaches the stop watcher as the flag
// and a wake-up on this eventfd (made once per process by run_engine).
std::atomic<bool> stop_signal_flag{false};
std::atomic<int> stop_signal_wake{-1};

std::once_flag options_once;
std::vector<std::string> options_saved;  // written once under options_once

struct Options {
  std::uint16_t port = 54324;
  std::optional<std::string> monitor_group;
};

// Walks the options; returns the format error text for a bad --port.
std::expected<Options, std::string> read_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    bool has_value = i + 1 < args.size();
    if (word == "--port" && has_value) {
      auto port = parse_decimal<std::uint16_t>(args[++i]);
      if (!port) {
        return std::unexpected(
            fmt::format("The --port option takes a port number from 0 to 65535, not '{}'.\n",
                        args[i]));
      }
      options.port = *port;
    } else if (word == "--monitor-group" && has_value) {
      options.monitor_group = args[++i];
    } else if (word == "--after-pid" && has_value) {
      if (auto pid = parse_decimal<std::uint32_t>(args[++i])) {
        auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < 20s &&
               ::kill(static_cast<pid_t>(*pid), 0) == 0) {
          std::this_thread::sleep_for(200ms);
        }
      }
    }
  }
  return options;
}

// The single-instance lock. Opening can fail for reasons that are not another engine:
// those are reported as what they are.
enum class LockResult { kTaken, kHeld, kFailed };

LockResult take_instance_lock(const fs::path& path, UniqueFd& fd, std::string& error) {
  (void)make_private_folders(path.parent_path());  // the open says what went wrong
  fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    error = errno_text(errno);
    return LockResult::kFailed;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    fd.reset();
    if (err == EWOULDBLOCK) return LockResult::kHeld;
    error = errno_text(err);
    return LockResult::kFailed;
  }
  return LockResult::kTaken;
}

Platform build_platform(bool test_platform) {
  if (test_platform) return make_fake_platform();
  return make_desktop_platform();
}

// The two repairs of the monitor input made at every start; true when anything changed.
bool repair_monitor_inputs(Config& config) {
  bool changed = false;
  if (config.ObservedMonitorInputCode != 0 && config.IsMonitorInputMappingVerified &&
      config.ObservedMonitorInputCode != config.MonitorInputCode) {
    config.MonitorInputCode = config.ObservedMonitorInputCode;
    log_fmt(
        "[Monitor Port] Using the observed input {} for this computer (the setting said "
        "otherwise).",
        config.MonitorInputCode);
    changed = true;
  }
  std::vector<std::string> removed;
  std::erase_if(config.NodeMonitorInputOverrides, [&](const auto& entry) {
    if (entry.second != config.MonitorInputCode) return false;
    removed.push_back(entry.first);
    return true;
  });
  if (!removed.empty()) {
    log_fmt("[Monitor Port] Removed input settings for {} that named this computer's own input.",
            fmt::join(removed, ", "));
    changed = true;
  }
  return changed;
}

void start_executable_again() {
  auto path = executable_path();
  if (!path) return;
  std::string program = path->string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid;
  ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
}

void stop_sequence(const std::shared_ptr<Engine>& engine) {
  engine->request_stop(kStopQuit);
  if (engine->stopping.exchange(true)) return;
  engine->log("Stopping");
  if (auto listener = engine->take_pipe_listener()) stop_pipe_listener(*listener);
  if (engine->platform.capture) {
    engine->platform.capture->stop_capture();
    engine->platform.capture->set_suppress(false);
  }
  engine->input->stop_input_sender();
  engine->input->stop_input_receiver();
  engine->discovery->stop();
  engine->close_peer_listener();
  engine->peer_services->stop();
  engine->core_services()->shutdown();
  if (engine->directed) engine->directed->stop();
  engine->notify_stop_waiters();
  auto self = std::this_thread::get_id();
  for (auto& thread : engine->take_threads()) {
    if (thread.get_id() == self) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

void wake_stop_watcher(int wake) {
  const std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
}

// The stop watcher: sleeps until a signal arrives and turns it into stop code 2, or until the
// main thread wakes it once the engine stops for another reason.
void stop_watcher(std::weak_ptr<Engine> weak, int wake) {
  set_thread_name("veldrune-stop-watch");
  install_thread_signal_stack();
  for (;;) {
    {
      auto engine = weak.lock();
      if (!engine) return;
      if (stop_signal_flag.load()) {
        engine->request_stop(kStopSignal);
        return;
      }
      if (engine->stop_code() != kStopNone) return;
    }
    pollfd ready{wake, POLLIN, 0};
    ::poll(&ready, 1, wake >= 0 ? -1 : 200);  // without the eventfd, a look 5 times a second
    std::uint64_t count;
    (void)!::read(wake, &count, sizeof count);
  }
}

}  // namespace

void on_stop_signal(int) {
  stop_signal_flag.store(true);
  if (int wake = stop_signal_wake.load(); wake >= 0) {
    int saved = errno;
    wake_stop_watcher(wake);
    errno = saved;
  }
}

std::vector<std::string> saved_options() {
  std::vector<std::string> copy;
  std::call_once(options_once, [] {});
  copy = options_saved;
  return copy;
}

int run_engine(const Paths& paths, const std::vector<std::string>& args) {
  std::call_once(options_once, [&] { options_saved = args; });
  auto directed_peers = parse_directed_peers(env_var("VELDRUNE_DIRECTED_PEERS").value_or(""));

  auto options = read_options(args);
  if (!options) {
    std::fputs(options.error().c_str(), stderr);
    return 1;
  }
  static const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // kept for the process
  stop_signal_wake.store(wake);
  ::signal(SIGINT, on_stop_signal);
  ::signal(SIGTERM, on_stop_signal);

  UniqueFd lock_fd;
  std::string lock_error;
  fs::path lock_path = paths.data_dir / ("agent" + paths.instance_suffix() + ".lock");
  switch (take_instance_lock(lock_path, lock_fd, lock_error)) {
    case LockResult::kTaken:
      break;
    case LockResult::kHeld:
      std::fputs("Veldrune is already running.\n", stderr);
      return 3;
    case LockResult::kFailed:
      log_fmt("Could not open the lock file {}: {}", lock_path.string(), lock_error);
      return 1;
  }
  // A quit on command leaves this mark beside the lock while it still holds the lock, so that
  // a settings application watching this engine from outside does not start it again.
  fs::path quit_mark = paths.data_dir / ("agent" + paths.instance_suffix() + ".quit");
  std::error_code ec;
  fs::remove(quit_mark, ec);
  // Made private here, before the services that fill them find them there.
  (void)make_private_folders(logs_dir(paths.data_dir));
  (void)make_private_folders(sync_dir(paths.data_dir));
  // The log names computers and addresses, and with input tracing every key typed: the log
  // file keeps it private, and is never opened through a link planted in its place.
  set_log_file(logs_dir(paths.data_dir) / "agent.log");
  prepare_crash_reports(logs_dir(paths.data_dir));

  bool test_platform = env_var("VELDRUNE_TEST_PLATFORM") == "fake";
  Platform platform = build_platform(test_platform);
  if (input_trace_enabled()) {
    write_log("[Input trace] On: every input packet sent and received is logged.");
    write_log(
        "[Input trace] Warning: this log now holds every key typed while the keyboard is "
        "shared. It is readable by this user alone; turn tracing off when done.");
  }

  auto config = std::make_shared<SharedConfig>();
  config->path = config_path(paths.config_dir);
  config->value = load_config(config->path);
  bool changed = repair_monitor_inputs(config->value);
  if (changed) save_config(config->value, config->path);
  if (options->monitor_group) {
    config->value.MonitorGroupOverride = trim_text(*options->monitor_group);
    save_config(config->value, config->path);
  }

  StartupIdentity identity = load_or_create_identity(paths.data_dir);

  EngineParts parts;
  parts.paths = paths;
  parts.config = config;
  parts.platform = std::move(platform);
  parts.identity = std::move(identity.identity);
  parts.trust = load_trust(paths.data_dir);
  parts.peer_trust = std::make_shared<PeerTrustContext>();
  parts.peer_trust->store = parts.trust;
  // Asked again for every request a session serves, a crossing's among them: never behind a
  // configuration write.
  auto own_monitor = std::make_shared<ConfigCopy<OwnMonitor>>(config, own_monitor_of);
  parts.peer_trust->own_monitor = [own_monitor] { return own_monitor->get(); };
  auto on_thread_start = [] { install_thread_signal_stack(); };
  parts.peer_tables = {PeerTable::create(default_clock(), true, on_thread_start),
                       PeerTable::create(default_clock(), true, on_thread_start)};
  parts.peer_trust->tables = trust_peer_tables(parts.peer_tables);
  std::string node_id = config->value.NodeId;
  parts.signer = std::make_shared<MessageSigner>(node_id, parts.identity);
  parts.discovery = Discovery::create(DiscoveryContext{[config] {
                                                         std::shared_lock lock(config->lock);
                                                         return config->value;
                                                       },
                                                       parts.peer_tables, default_clock(), true,
                                                       on_thread_start});
  if (!directed_peers.empty()) {
    auto directed = DirectedPeers::create(directed_peers, parts.discovery->port());
    if (!directed) {
      log_fmt("FATAL exception in Main: {}", directed.error());
      return 1;
    }
    parts.directed = std::move(*directed);
  }
  parts.layout =
      std::make_shared<LayoutState>(node_id, screen_layout_path(paths.data_dir),
                                    load_screen_layout(screen_layout_path(paths.data_dir)));
  GrantContext grant{parts.peer_trust,
                     [layout = parts.layout, node_id](std::string_view id, std::string_view key) {
                       return layout->read_layout([&](const Layout& l) {
                         return layout_includes(l, node_id) && layout_key_matches(l, id, key);
                       });
                     },
                     [](std::string_view) { return false; }};
  // An accepted computer heard from a new address may prove its key there; the proof moves it.
  std::weak_ptr<Discovery> discovery = parts.discovery;
  parts.peer_services = PeerServices::create(
      node_id, parts.identity,
      [tables = parts.peer_tables, discovery](const IpAddress& ip,
                                              const std::optional<std::string>& id,
                                              const std::optional<std::string>& key) {
        if (peer_at_address(tables, ip, id, key)) return true;
        // Or one of its heartbeats waits there for its key to be proven, which it comes to do.
        auto strong = discovery.lock();
        if (!strong) return false;
        return id && key ? strong->address_held(ip, *id, *key) : strong->address_held(ip);
      },
      [grant, discovery](const std::string& id, const std::string& key, const IpAddress& ip) {
        if (auto strong = discovery.lock()) strong->address_proven(id, key, ip);
        return grant_peer_access(grant, id, key, ip.to_string());
      },
      [](const std::string& line) { write_log(line); },
      PeerServices::Options{
          .timeouts = {},
          .limits = {},
          .trusted_at =
              [tables = parts.peer_tables, trust = parts.trust](const IpAddress& ip) {
                return accepted_at_address(tables, *trust, ip);
              },
          .run_session = run_on_task_thread});
  parts.http = make_http_client(test_platform);
  parts.account =
      make_engine_account(paths.data_dir, config->value.MachineName, parts.http, test_platform);
  parts.services_port = options->port;
  parts.test_platform = test_platform;
  if (auto exe = executable_path()) parts.executable_dir = exe->parent_path();
  auto engine = std::make_shared<Engine>(std::move(parts));

  if (auto started = start_engine(engine); !started) {
    log_fmt("FATAL exception in Main: {}", started.error());
    stop_sequence(engine);
    return 1;
  }

  // Shared folders of the last run start syncing again.
  engine->core_services()->load_folders();
  // What starting took and let go (files read, keys checked, lists built) goes back to the
  // system instead of staying with the engine while it idles.
  ::malloc_trim(0);

  // The main thread sleeps until a stop code is set: by a command, or by the stop watcher
  // for a signal. Nothing wakes either of them before.
  std::thread watcher(stop_watcher, std::weak_ptr<Engine>(engine), wake);
  std::uint8_t code = kStopNone;
  while (code == kStopNone) code = engine->wait_for_stop_code(std::chrono::hours(1));
  wake_stop_watcher(wake);
  watcher.join();
  stop_sequence(engine);
  engine.reset();
  if (code == kStopQuit) (void)write_file_atomic(quit_mark, "");
  lock_fd.reset();
  if (code == kStopRestart) start_executable_again();
  return 0;
}

}  // namespace veldrune
