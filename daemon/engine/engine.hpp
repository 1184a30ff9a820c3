// The one object of a running engine. Long-running workers hold only a weak reference and
// take a strong one per pass; blocking work runs on one-shot threads holding a strong one.
// Each member that threads share carries its own lock; no code holds two at once unless
// its owner says so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/discovery/discovery.hpp"
#include "core/guarded.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_services.hpp"
#include "core/peers/signed_messages.hpp"
#include "core/peers/trust.hpp"
#include "core/threads.hpp"
#include "daemon/engine/maintenance.hpp"
#include "daemon/engine/monitors/monitor_identities.hpp"
#include "daemon/engine/monitors/monitor_ports.hpp"
#include "daemon/engine/offices/policy.hpp"
#include "daemon/engine/watchdog.hpp"
#include "daemon/paths.hpp"
#include "daemon/platform/platform.hpp"
#include "daemon/task_threads.hpp"

namespace veldrune {

class PipeListener;
class HttpClient;
class Account;
class StateWriter;
class CoreServices;
class LayoutState;
class InputPeers;
class FocusManager;
class InputStream;
class SoundRoutingState;
struct PolicyDefaults;
struct DeskState;
struct SettingsSyncFile;
struct MonitorCheckTable;
struct SigninState;
struct InstallPageState;

// A reader-writer lock that counts the times a writer let it go, so that an answer worked out
// from what it guards can tell whether it may still hold.
class CountingSharedMutex {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() {
    writes_.fetch_add(1, std::memory_order_release);
    mutex_.unlock();
  }
  void lock_shared() { mutex_.lock_shared(); }
  bool try_lock_shared() { return mutex_.try_lock_shared(); }
  void unlock_shared() { mutex_.unlock_shared(); }
  std::uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mutex_;
  std::atomic<std::uint64_t> writes_{0};
};

// The configuration record behind its readers-writer lock.
struct SharedConfig {
  mutable CountingSharedMutex lock;
  Config value;
  std::filesystem::path path;
};

// A value worked out from the configuration and kept apart from its lock, for readers that must
// not wait behind a writer: a writer holds the lock while it writes config.json. The value is
// worked out again once the lock's write count has moved and no writer holds the lock; until
// then readers get the one from before that write, which is what held until it ends.
template <typename T>
class ConfigCopy {
 public:
  using Derive = T (*)(const Config&);
  // Works the value out now, waiting for the lock like any reader.
  ConfigCopy(std::shared_ptr<const SharedConfig> config, Derive derive)
      : config_(std::move(config)), derive_(derive) {
    std::shared_lock read(config_->lock);
    copy_ = {config_->lock.writes(), derive_(config_->value)};
  }

  T get() const {
    {
      std::lock_guard lock(mutex_);
      if (copy_.first == config_->lock.writes()) return copy_.second;
    }
    std::shared_lock read(config_->lock, std::try_to_lock);
    std::lock_guard lock(mutex_);
    if (!read.owns_lock()) return copy_.second;
    // Read under the configuration lock, where no writer can move the count.
    const std::uint64_t writes = config_->lock.writes();
    if (copy_.first != writes) copy_ = {writes, derive_(config_->value)};
    return copy_.second;
  }

 private:
  const std::shared_ptr<const SharedConfig> config_;
  const Derive derive_;
  mutable std::mutex mutex_;  // never held while waiting for the configuration lock
  // The write count it was worked out at, and the value.
  mutable std::pair<std::uint64_t, T> copy_;
};

// What a crossing reads of the configuration.
struct CrossingSettings {
  std::string own_group_key;  // the monitor group key: which shared screens are this computer's
  bool allow_remote_mouse = false;

  static CrossingSettings of(const Config& config) {
    return {own_monitor_group_key(config), config.AllowRemoteMouseControl};
  }
};

inline constexpr std::uint8_t kStopNone = 255;
inline constexpr std::uint8_t kStopQuit = 0;
inline constexpr std::uint8_t kStopRestart = 1;
inline constexpr std::uint8_t kStopSignal = 2;

using LogSink = std::shared_ptr<std::function<void(const std::string&)>>;

// What the engine start hands to the Engine's constructor.
struct EngineParts {
  Paths paths;
  std::shared_ptr<SharedConfig> config;
  Platform platform;
  std::shared_ptr<const Identity> identity;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<TrustStore> trust;
  std::shared_ptr<PeerTrustContext> peer_trust;
  PeerTables peer_tables;
  std::shared_ptr<Discovery> discovery;
  std::shared_ptr<DirectedPeers> directed;  // only with VELDRUNE_DIRECTED_PEERS
  std::shared_ptr<MessageSigner> signer;
  std::shared_ptr<PeerServices> peer_services;
  std::uint16_t services_port = 54324;
  bool test_platform = false;
  std::filesystem::path executable_dir;
  // The screen layout loaded from the data folder before the engine is built.
  std::shared_ptr<LayoutState> layout;
  // The account sign-in from "account.json"; a signed-out one without network when absent.
  std::shared_ptr<Account> account;
  // Runs one-shot work on a thread: run_on_task_thread when empty.
  std::function<bool(std::function<void()>)> run_task;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(EngineParts parts);
  ~Engine();  // ends the state writer's wait
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const Paths paths;
  const std::shared_ptr<SharedConfig> config;
  // The crossing path's settings, read without waiting behind a configuration write.
  const ConfigCopy<CrossingSettings> crossing_settings{config, CrossingSettings::of};
  const Platform platform;
  const std::shared_ptr<const Identity> identity;  // this computer's key pair
  const std::shared_ptr<HttpClient> http;          // outside requests (curl, or none in tests)
  const std::shared_ptr<TrustStore> trust;         // trusted-computers.json
  // What monitor_relation and the session grant read (holds the desks-in-force flag).
  const std::shared_ptr<PeerTrustContext> peer_trust;
  const PeerTables peer_tables;  // table A (same monitor), table B
  const std::shared_ptr<Discovery> discovery;
  const std::shared_ptr<DirectedPeers> directed;  // may be null
  const std::shared_ptr<MessageSigner> signer;    // signs and checks broadcast messages
  const std::shared_ptr<PeerServices> peer_services;
  const LogSink log_sink;
  const std::uint16_t services_port;
  const bool test_platform;
  const std::filesystem::path state_path;           // peer-features-state.json
  const std::filesystem::path settings_state_path;  // settings-state.json (kept, unused)
  const std::filesystem::path executable_dir;
  // Input sharing: the screen layout, who is accepted, the focus and the input stream.
  const std::shared_ptr<LayoutState> layout;
  const std::shared_ptr<InputPeers> input_peers;
  const std::shared_ptr<FocusManager> focus;
  const std::shared_ptr<InputStream> input;
  const std::shared_ptr<Account> account;  // this computer's sign-in to its account
  Guarded<MonitorIdentityRecord> monitor_identity;
  const std::string settings_pipe_name;
  const std::string flyout_pipe_name;
  const std::chrono::steady_clock::time_point started;
  // Runs one-shot work on a thread; false (the work dropped) when no thread could be made.
  const std::function<bool(std::function<void()>)> run_task;

  WatchdogRegistry watchdog;
  MaintenanceState maintenance;
  const std::unique_ptr<SoundRoutingState> routing;
  // The starting values of policy already taken over, read from policy-defaults.json.
  const std::unique_ptr<PolicyDefaults> policy_defaults;
  PolicyState policy;  // the machine policy and the person it was applied for
  // The site policy and a waiting administrator change.
  const std::unique_ptr<DeskState> desks;
  const std::unique_ptr<SettingsSyncFile> settings_sync;  // settings-sync.json
  // The same-monitor checks with other computers.
  const std::unique_ptr<MonitorCheckTable> monitor_checks;
  MonitorPorts ports;  // the shared monitor's inputs, trials and switching
  // The sign-in heartbeat, the input port hand-off.
  const std::unique_ptr<SigninState> signin;
  // The install page's address while it runs.
  const std::unique_ptr<InstallPageState> install_page;
  const std::shared_ptr<StateWriter> state;  // the state document for the settings app
  std::atomic<bool> stopping{false};
  std::atomic<bool> setup_shown{false};

  void log(const std::string& line) const { (*log_sink)(line); }

  // --- stop state: the first code set wins and wakes every waiting worker ---
  void request_stop(std::uint8_t code);
  std::uint8_t stop_code() const;
  // Sleeps for the duration or until the engine begins to stop. True when the full
  // duration passed without a stop.
  bool wait_unless_stopping(std::chrono::nanoseconds duration);
  // Waits at most `limit` for a stop code; returns it (kStopNone when none came).
  std::uint8_t wait_for_stop_code(std::chrono::nanoseconds limit);
  void notify_stop_waiters();
  // Takes and releases the stop mutex (the watchdog probe's deadlock test).
  void touch_stop_lock() const;

  // --- thread handles, joined by the stop sequence ---
  void add_thread(std::thread thread);
  std::vector<std::thread> take_threads();
  void touch_thread_lock() const;

  // --- the core services cell, set once ---
  // False when it was already set.
  bool set_core_services(std::shared_ptr<CoreServices> services);
  // The real object once set, else a fresh null form. Takes no lock.
  std::shared_ptr<CoreServices> core_services() const;

  // --- the peer listener, open from the start until the stop ---
  void set_peer_listener(PeerListener listener);
  void close_peer_listener();

  // --- the command pipe listener slot ---
  void set_pipe_listener(std::shared_ptr<PipeListener> listener);
  std::shared_ptr<PipeListener> take_pipe_listener();

 private:
  mutable std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::uint8_t stop_code_ = kStopNone;  // guarded by stop_mutex_

  mutable std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // guarded by threads_mutex_

  std::once_flag core_services_once_;
  std::atomic<bool> core_services_set_{false};
  std::shared_ptr<CoreServices> core_services_;  // written once before core_services_set_

  std::mutex peer_listener_mutex_;
  std::unique_ptr<PeerListener> peer_listener_;  // guarded by peer_listener_mutex_

  std::mutex pipe_mutex_;
  std::shared_ptr<PipeListener> pipe_listener_;  // guarded by pipe_mutex_
};

// A copy of this computer's node id, under the configuration read lock.
std::string own_node_id(const SharedConfig& config);

// Starts a long-lived thread of the engine, named `thread_name`, with the crash handler's
// signal stack; the stop sequence joins it. A thread that cannot be made is skipped silently.
void spawn_engine_thread(const std::shared_ptr<Engine>& engine, const std::string& thread_name,
                         std::function<void()> body);

// Starts a thread "veldrune-{name}" that waits `first_delay`, then runs `body` once per
// `interval`, recording each pass in the watchdog table. It holds the engine only during a
// wait and a pass. A thread that cannot be made is skipped silently.
void spawn_worker(const std::shared_ptr<Engine>& engine, const std::string& name,
                  std::chrono::nanoseconds first_delay, std::chrono::nanoseconds interval,
                  std::function<void(Engine&)> body);

// Runs `work` on a task thread (above) that holds the engine until the work ends. False (the work
// dropped) when no thread could be made.
bool spawn_one_shot(std::shared_ptr<Engine> engine, std::function<void(Engine&)> work);

// Asks for a state document write within 200 ms (coalescing requests).
void schedule_state_write(Engine& engine);

// A peer request handler of the engine: fills the reply to the request.
using EngineRequestHandler =
    std::function<void(WireMessage& reply, Engine&, PeerSession&, const WireMessage& request)>;
// The handler as PeerServices calls it, holding the engine weakly: the filled reply goes out
// as one frame; a request that arrives once the engine stops or is gone is answered
// "stopping" without calling the handler.
PeerHandler handle_with_engine(std::weak_ptr<Engine> engine, EngineRequestHandler handler);

}  // namespace veldrune
