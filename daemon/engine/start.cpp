#include "daemon/engine/start.hpp"

#include <fmt/format.h>

#include "core/discovery/discovery.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/files.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/log.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/signed_messages.hpp"
#include "core/peers/trust.hpp"
#include "core/text.hpp"
#include "daemon/crash.hpp"
#include "daemon/engine/acceptance.hpp"
#include "daemon/engine/account/account.hpp"
#include "daemon/engine/commands.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/engine_services.hpp"
#include "daemon/engine/input/input_sharing.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/input/screens.hpp"
#include "daemon/engine/input/signin.hpp"
#include "daemon/engine/maintenance.hpp"
#include "daemon/engine/monitors/monitor_switching.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/offices/desks.hpp"
#include "daemon/engine/offices/install_page_setting.hpp"
#include "daemon/engine/offices/mdns_responder.hpp"
#include "daemon/engine/offices/policy.hpp"
#include "daemon/engine/offices/policy_defaults.hpp"
#include "daemon/engine/offices/release_site.hpp"
#include "daemon/engine/offices/rollout.hpp"
#include "daemon/engine/offices/settings_sync.hpp"
#include "daemon/engine/offices/updates.hpp"
#include "daemon/engine/os_helpers.hpp"
#include "daemon/engine/periodic_jobs.hpp"
#include "daemon/engine/state.hpp"
#include "daemon/engine/watchdog.hpp"
#include "daemon/ipc.hpp"
#include "daemon/linux/permissions.hpp"

namespace veldrune {
namespace {

void start_capture(const std::shared_ptr<Engine>& engine) {
  if (!engine->platform.capture) return;
  auto started = engine->platform.capture->start_capture(input_capture_callback(engine));
  if (!started) {
    engine->log(
        fmt::format("[Input] Could not capture this keyboard and mouse: {}", started.error()));
  }
  engine->platform.capture->hide_pointer_until_moved(false);
}

// The starting values the policy code took over before; a file that is missing or unusable
// leaves the map as it is.
void load_policy_defaults(Engine& engine) {
  auto values = read_policy_defaults(engine.paths.data_dir);
  if (!values) return;
  std::lock_guard lock(engine.policy_defaults->lock);
  engine.policy_defaults->values = std::move(*values);
}

// The machine policy's locked settings hold from the start.
void apply_machine_policy(Engine& engine) {
  load_machine_policy(engine);
  Config copy;
  {
    std::shared_lock lock(engine.config->lock);
    copy = engine.config->value;
  }
  if (!enforce_policy(engine, copy)) return;
  save_config(copy, engine.config->path);
  std::unique_lock lock(engine.config->lock);
  engine.config->value = std::move(copy);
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

StatePeer state_peer(const PeerInfo& p, const PeerTrustContext& trust, bool table_a) {
  StatePeer out;
  out.node_id = p.node_id;
  out.machine_name = p.machine_name;
  out.os = p.os;
  out.address = p.address ? p.address->ip.to_string() : "";
  out.desk = p.desk;
  out.desk_wait = p.desk_wait;
  out.node_key = p.node_key;
  out.ver = p.ver;
  out.services_port = p.services_port;
  out.ssh = p.ssh;
  out.audio_sink = p.audio_sink;
  out.last_seen = p.last_seen;
  out.relation =
      table_a ? static_cast<std::uint8_t>(monitor_relation(trust, identity_only_peer(p))) : 0;
  out.known_key = trust.store && is_accepted_peer(*trust.store, p.node_id, p.node_key);
  out.identity_changed = identity_changed(trust, p.node_id, p.node_key);
  return out;
}

// What the state document last showed of each computer, to tell a change from a heartbeat.
class ShownPeers {
 public:
  // True when the computer is new or something shown about it changed.
  bool remember(const PeerInfo& p) {
    std::string shown =
        fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", p.machine_name, p.os,
                    p.address ? p.address->ip.to_string() : "", p.desk, p.desk_wait, p.node_key,
                    p.ver, p.services_port, p.ssh, p.audio_sink, p.sound_to);
    std::lock_guard lock(mutex_);
    auto& slot = shown_[to_lower_text(p.node_id)];
    if (slot == shown) return false;
    slot = std::move(shown);
    return true;
  }
  void forget(const std::string& node_id) {
    std::lock_guard lock(mutex_);
    shown_.erase(to_lower_text(node_id));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> shown_;  // guarded by mutex_
};

// What the engine does when computers come, change and go.
void install_peer_listeners(const std::shared_ptr<Engine>& engine) {
  std::weak_ptr<Engine> weak = engine;
  auto with_engine = [weak](auto action) {
    return [weak, action](const PeerInfo& peer) {
      if (auto strong = weak.lock()) action(*strong, peer);
    };
  };
  // Joins and changes show in the state document too, not only departures. A change of
  // something not shown asks for no write.
  auto shown = std::make_shared<ShownPeers>();
  auto changed = [weak, shown](const PeerInfo& peer) {
    if (!shown->remember(peer)) return;
    if (auto strong = weak.lock()) schedule_state_write(*strong);
  };
  auto removed = with_engine([shown](Engine& e, const PeerInfo& peer) {
    auto still_there = find_peer(e.peer_tables, peer.node_id);
    if (!still_there) {
      shown->forget(peer.node_id);
      e.core_services()->sync_forget_peer(peer.node_id);
    }
    schedule_state_write(e);
  });
  for (const auto& table : {engine->peer_tables.a, engine->peer_tables.b}) {
    table->on_added(changed);
    table->on_changed(changed);
    table->on_removed(removed);
  }
  auto refresh = [](Engine& e) {
    refresh_clipboard_peers(e);
    refresh_sound_routing(e);
  };
  engine->peer_tables.a->on_added(with_engine([refresh](Engine& e, const PeerInfo& peer) {
    e.log(fmt::format("Peer {} at {}", peer.machine_name,
                      peer.address ? peer.address->ip.to_string() : ""));
    refresh(e);
    spawn_one_shot(e.shared_from_this(),
                   [peer](Engine& engine) { peer_joined_on_input(engine, peer); });
  }));
  engine->discovery->on_message(
      [weak = std::weak_ptr<Engine>(engine)](const std::string& kind, const std::string& text) {
        if (auto strong = weak.lock()) handle_port_message(*strong, kind, text);
      });
  // The clipboard peers and the sound plan follow what computers announce, not how often.
  engine->peer_tables.a->on_changed(
      with_engine([refresh](Engine& e, const PeerInfo&) { refresh(e); }));
  engine->peer_tables.a->on_removed(with_engine([refresh](Engine& e, const PeerInfo& peer) {
    e.log(fmt::format("Peer {} went away", peer.machine_name));
    refresh(e);
  }));
  // Computers of other monitors send their sound here too: the sound plan follows their
  // heartbeats (sound_to, audio_sink, focus), and is handed over only when it changed.
  auto resound = with_engine([](Engine& e, const PeerInfo&) { refresh_sound_routing(e); });
  engine->peer_tables.b->on_added(resound);
  engine->peer_tables.b->on_changed(resound);
  engine->peer_tables.b->on_removed(resound);
  install_services_listeners(engine);
}

}  // namespace

void install_services_listeners(const std::shared_ptr<Engine>& engine) {
  std::weak_ptr<Engine> weak = engine;
  for (const auto& table : {engine->peer_tables.a, engine->peer_tables.b}) {
    table->on_added([weak](const PeerInfo& peer) {
      if (auto strong = weak.lock()) strong->core_services()->peer_seen(peer);
    });
    table->on_heard_again([weak](const PeerInfo& peer, bool renewal) {
      auto strong = weak.lock();
      if (!strong) return;
      if (renewal) {
        strong->core_services()->peer_renewed(peer);
      } else {
        strong->core_services()->peer_seen(peer);
      }
    });
  }
}

void install_discovery_hooks(const std::shared_ptr<Engine>& engine) {
  std::weak_ptr<Engine> weak = engine;
  auto trust = engine->peer_trust;
  engine->discovery->set_peer_classifier(
      [trust](const PeerInfo& peer) { return pin_peer_key(*trust, identity_only_peer(peer)); });
  // Trusted computers and the desk administrator this computer follows are held to their keys.
  engine->discovery->set_pinned_key_lookup([weak](std::string_view node_id) {
    auto strong = weak.lock();
    if (!strong) return std::string();
    auto entry = find_trusted(*strong->trust, node_id);
    if (entry && !entry->key.empty()) return entry->key;
    return pinned_administrator_key(*strong, node_id);
  });
  // An accepted computer is reached where it proved its key: a heartbeat of it from elsewhere
  // waits for a check there.
  engine->discovery->set_accepted_lookup([weak](std::string_view node_id, std::string_view key) {
    auto strong = weak.lock();
    return strong && is_accepted_computer(*strong, node_id, key);
  });
  // Everything the three lookups above read: the trust store, the candidates' first keys, the
  // site policy, the screen layout, the configuration (the own monitor) and whether desks are
  // in force. A renewed heartbeat is judged anew once any of them changed.
  auto trust_changes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto count_change = [trust_changes] { trust_changes->fetch_add(1, std::memory_order_release); };
  if (engine->trust) add_trust_listener(*engine->trust, count_change);
  if (trust->store && trust->store != engine->trust) {
    add_trust_listener(*trust->store, count_change);
  }
  engine->discovery->set_judgement_generation([weak, trust, trust_changes]() -> std::uint64_t {
    auto strong = weak.lock();
    if (!strong) return 0;
    const std::uint64_t changes = trust_changes->load(std::memory_order_acquire) +
                                  trust->candidates.evictions() + strong->config->lock.writes() +
                                  strong->layout->installs() +
                                  strong->desks->site_changes.load(std::memory_order_acquire);
    return 2 * changes + (trust->desks_in_force.load() ? 1 : 0);
  });
  engine->discovery->set_address_check(
      [weak, checks = std::make_shared<AddressChecks>()](const PeerInfo& heartbeat) {
        if (auto strong = weak.lock()) checks->check(strong, heartbeat);
      });
  // What the configuration does not say: how to reach and verify this engine.
  engine->discovery->set_heartbeat_hook([weak](PeerInfo& heartbeat) {
    auto strong = weak.lock();
    if (!strong) return;
    heartbeat.services_port = strong->peer_services->listening_port();
    if (strong->identity) heartbeat.node_key = strong->identity->public_key_text();
    heartbeat.ver = kVersionText;
    {
      std::shared_lock lock(strong->config->lock);
      announce_sound_settings(strong->config->value, heartbeat);
    }
    strong->core_services()->fill_announcement(heartbeat);
    fill_own_announcement(*strong, heartbeat);
    fill_port_announcement(*strong, heartbeat);
    announce_layout(*strong, heartbeat);
  });
  // Port and focus messages move monitors and keyboards: only from the computers whose input
  // this computer takes (accepted_for_input, the input stream's rule).
  MessageCheck check{engine->peer_tables, engine->trust,
                     [weak](std::string_view node_id, std::string_view key) {
                       auto strong = weak.lock();
                       return strong && accepted_for_input(*strong, node_id, key);
                     }};
  engine->discovery->set_message_verifier(
      [signer = engine->signer, check = std::move(check)](
          std::string_view kind, std::string_view text, const IpAddress& from) {
        return verify_peer_message(*signer, check, kind, text, from);
      });
}

namespace {

void start_peer_listener(const std::shared_ptr<Engine>& engine) {
  auto listener = engine->peer_services->listen(engine->services_port,
                                                [](const std::string& line) { write_log(line); });
  // A failure was logged once by listen ("Could not listen").
  if (listener) engine->set_peer_listener(std::move(*listener));
}

void start_directed_sender(const std::shared_ptr<Engine>& engine) {
  if (!engine->directed) return;
  std::weak_ptr<Engine> weak = engine;
  try {
    engine->add_thread(std::thread([weak, directed = engine->directed] {
      set_thread_name("veldrune-directed");
      install_thread_signal_stack();
      directed->run([weak]() -> std::optional<std::string> {
        auto strong = weak.lock();
        if (!strong || strong->stopping.load() || strong->stop_code() != kStopNone) {
          return std::nullopt;
        }
        return strong->discovery->heartbeat_text();
      });
    }));
  } catch (const std::system_error&) {
  }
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
        entries.push_back({t.node_id, t.machine, t.key, t.allow_tools, t.same_monitor, t.proven_utc,
                           t.proof_failed_utc});
      }
      return entries;
    };
    in.peer_tables = [tables = engine->peer_tables, peer_trust = engine->peer_trust] {
      StatePeerTables out;
      for (const auto& p : tables.a->discovered_peers()) {
        out.same_monitor.push_back(state_peer(p, *peer_trust, true));
      }
      for (const auto& p : tables.b->discovered_peers()) {
        out.other.push_back(state_peer(p, *peer_trust, false));
      }
      return out;
    };
    in.install_url = [weak = std::weak_ptr<Engine>(engine)]() -> std::optional<std::string> {
      auto strong = weak.lock();
      return strong ? install_page_address(*strong) : std::nullopt;
    };
    in.settings_sync = [weak = std::weak_ptr<Engine>(engine)]() -> std::optional<SettingsSyncView> {
      auto strong = weak.lock();
      if (!strong) return std::nullopt;
      SettingsSyncState sync = current_sync_state(*strong);
      return SettingsSyncView{sync.on, sync.changed};
    };
    in.account = [account = engine->account]() -> std::optional<AccountView> {
      return account_view(*account);
    };
    in.site = [weak = std::weak_ptr<Engine>(engine)]() -> std::optional<SiteView> {
      auto strong = weak.lock();
      if (!strong) return std::nullopt;
      return site_view(*strong);
    };
    in.policy = [weak = std::weak_ptr<Engine>(engine)]() -> std::optional<PolicyView> {
      auto strong = weak.lock();
      if (!strong) return std::nullopt;
      return policy_view(*strong);
    };
    in.ssh_state = [weak = std::weak_ptr<Engine>(engine)](
                       const std::vector<StatePeer>& known) -> std::optional<J> {
      auto strong = weak.lock();
      if (!strong) return std::nullopt;
      std::vector<PeerInfo> computers;
      for (const StatePeer& p : known) {
        PeerInfo info;
        info.node_id = p.node_id;
        info.machine_name = p.machine_name;
        info.services_port = p.services_port;
        info.ssh = p.ssh;
        computers.push_back(std::move(info));
      }
      return strong->core_services()->ssh_state_json(computers);
    };
    in.transfers = [weak = std::weak_ptr<Engine>(engine)] {
      auto strong = weak.lock();
      return strong ? strong->core_services()->transfers() : std::vector<TransferRecord>{};
    };
    in.signin_helper_status = [test_platform = engine->test_platform] {
      return signin_helper_status(test_platform);
    };
    in.signin_released = [weak = std::weak_ptr<Engine>(engine)] {
      auto strong = weak.lock();
      if (!strong) return false;
      std::lock_guard lock(strong->signin->mutex);
      return strong->signin->handed;
    };
    in.update = [weak = std::weak_ptr<Engine>(engine)]() -> std::optional<UpdateView> {
      auto strong = weak.lock();
      if (!strong) return std::nullopt;
      NewestVersion newest = newest_known_version(*strong);
      return UpdateView{std::move(newest.version), std::move(newest.source),
                        install_channel(strong->test_platform), update_mode(*strong)};
    };
    in.permissions = [] {
      std::uint32_t granted = input_permissions();
      return PermissionsView{(granted & kPermissionAccessibility) != 0,
                             (granted & kPermissionInputMonitoring) != 0,
                             (granted & kPermissionPostEvents) != 0};
    };
  });
  // Trust and account changes show in the document.
  std::weak_ptr<Engine> weak = engine;
  engine->account->add_listener([weak] {
    if (auto strong = weak.lock()) schedule_state_write(*strong);
  });
  add_trust_listener(*trust, [weak] {
    if (auto strong = weak.lock()) schedule_state_write(*strong);
  });
}

// The installers carried beside the engine's executable; on the test platform a test may
// name its own folder.
std::filesystem::path installers_folder(const Engine& engine) {
  if (engine.test_platform) {
    if (auto folder = env_var("VELDRUNE_TEST_INSTALLERS"); folder && !folder->empty()) return *folder;
  }
  if (engine.executable_dir.empty()) return "installers";
  return engine.executable_dir / "installers";
}

// The sharing services behind the facade; their callbacks hold the engine weakly.
void start_core_services(const std::shared_ptr<Engine>& engine) {
  // Pasted files are kept for a day; the next start clears older pastes.
  remove_old_pastes(engine->paths.data_dir);
  std::weak_ptr<Engine> weak = engine;
  ServicesContext context;
  context.config = engine->config;
  context.data_dir = engine->paths.data_dir;
  if (auto home = real_home_dir(); !home.empty()) context.home = home.string();
  context.log = [sink = engine->log_sink](const std::string& line) { (*sink)(line); };
  context.on_state_changed = [weak] {
    if (auto strong = weak.lock()) schedule_state_write(*strong);
  };
  context.on_announce_needed = [weak] {
    if (auto strong = weak.lock()) announce_now(*strong);
  };
  context.notify = [weak](const std::string& text) {
    if (auto strong = weak.lock()) notify_user(*strong, text);
  };
  context.find_peer = [tables = engine->peer_tables](const std::string& node_id) {
    return find_peer(tables, node_id);
  };
  context.platform = engine->platform;
  context.clipboard_extra = engine->routing->clipboard_extra;
  context.test_platform = engine->test_platform;
  context.peer_services = engine->peer_services;
  context.identity = engine->identity;
  context.accepted = [trust = engine->trust](const std::string& node_id, const std::string& key) {
    return is_accepted_peer(*trust, node_id, key);
  };
  context.installers_dir = installers_folder(*engine);
  context.release_site = release_site(engine->test_platform);
  // Installers are bytes: they go from curl into the file as they come, never through text.
  context.download = [http = engine->http](const std::string& url,
                                           const std::filesystem::path& into,
                                           std::uint64_t max_bytes) {
    return http->download_file(url, into, max_bytes);
  };
  context.start_name_responder = &MdnsResponder::start;
  auto services = std::make_shared<EngineServices>(std::move(context));
  engine->set_core_services(services);
  services->register_peer_handlers(*engine->peer_services);
}

// Clipboard and sound sharing as the settings say, before the first heartbeat goes out.
void start_sharing(const std::shared_ptr<Engine>& engine) {
  bool clipboard;
  {
    std::shared_lock lock(engine->config->lock);
    clipboard = engine->config->value.EnableSmartClipboard;
  }
  if (clipboard) apply_clipboard_sync(*engine);
  refresh_clipboard_peers(*engine);
  refresh_sound_routing(*engine);
}

// The long-running workers, in their start order.
void start_workers(const std::shared_ptr<Engine>& engine) {
  engine->add_thread(std::thread(state_writer_loop, std::weak_ptr<Engine>(engine), engine->state));
  // The light periodic work shares one thread and its wake-ups; the policy watch may wait on
  // the directory service, and the monitor workers on the monitor's bus or another computer,
  // so they keep threads of their own.
  PeriodicJobs jobs;
  jobs.add("maintenance", std::chrono::seconds(3), std::chrono::seconds(5), maintenance_round);
  spawn_worker(engine, "policy", policy_poll_interval(), policy_poll_interval(),
               policy_watch_round);
  start_monitor_workers(engine);
  start_signin_session_watch(jobs);
  spawn_periodic_jobs(engine, std::move(jobs));
  NoticeFn notice = [](const std::string& title, const std::string& text) {
    show_notification(title, text);
  };
  start_crash_notices(engine, notice);
  start_watchdog(engine, notice);
  start_crash_test(engine);
  start_directed_sender(engine);
  start_first_run_rollout(engine);
}

}  // namespace

// Everything that can take a command is up before the pipe opens, so a command never meets
// a half-started engine.
std::expected<void, std::string> start_engine(const std::shared_ptr<Engine>& engine) {
  detect_monitors_and_log_start(*engine);
  load_policy_defaults(*engine);
  apply_machine_policy(*engine);
  start_core_services(engine);
  register_desk_handlers(engine);
  register_settings_push(engine);
  // The identity key's line comes before the listener's, which its opening writes.
  log_identity_key(*engine);
  start_peer_listener(engine);
  install_discovery_hooks(engine);
  install_peer_listeners(engine);
  install_input_sharing(engine);
  install_screen_layout(engine);
  install_state_inputs(engine);
  start_workers(engine);
  start_capture(engine);
  // Read once the capture tells whether it works; without its word, whether the pointer can be
  // found is asked of the display, over the connection that injects input.
  refresh_local_screens(*engine, true);
  apply_hide_pointer(*engine);
  apply_shortcuts(*engine);
  start_input_stream(*engine);
  start_sharing(engine);
  // The settings application reads the document from the start, not only after a change.
  schedule_state_write(*engine);
  if (auto started = start_discovery(*engine->discovery); !started) return started;
  start_command_pipe(engine);
  return {};
}

}  // namespace veldrune
