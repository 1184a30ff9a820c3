#include "daemon/engine/engine_services.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/discovery/heartbeat.hpp"
#include "core/files.hpp"
#include "core/peers/peer_client.hpp"
#include "core/sync/share_text.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "daemon/crash.hpp"
#include "daemon/engine/sound_routing.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSshAttemptAge = 600s;
constexpr std::size_t kMaxFolderId = 64;

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string last_component(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

EngineServices::EngineServices(ServicesContext context) : context_(std::move(context)) {
  {
    std::shared_lock lock(context_.config->lock);
    node_id_ = context_.config->value.NodeId;
    machine_name_ = context_.config->value.MachineName;
  }
  std::weak_ptr<PeerServices> weak_services = context_.peer_services;
  auto identity = context_.identity;
  std::string own_id = node_id_;
  FolderSessionOpener opener =
      [weak_services, identity, own_id](
          const FolderPeerAddress& peer,
          const std::string& access) -> std::expected<std::unique_ptr<PeerSession>, std::string> {
    if (!identity) return std::unexpected("no identity key");
    return open_peer_session(peer.ip, peer.port, *identity, own_id, peer.node_id, peer.key, 5000ms,
                             access);
  };
  session_opener_ = opener;
  // A changed folder changes the announcement's folders_gen: announce it at once, so the
  // other computers come for the change without waiting for the next heartbeat.
  FolderSyncOptions folder_options;
  folder_options.sync_dir = sync_dir(context_.data_dir);
  folder_options.recovered_dir = recovered_files_dir(context_.data_dir);
  folder_options.home = context_.home;
  folder_options.node_id = node_id_;
  folder_options.log = context_.log;
  folder_options.on_change = {context_.on_state_changed, context_.on_announce_needed};
  folder_options.open_session = opener;
  folder_options.events = context_.platform.folder_events;
  folders_ = new_folder_sync(std::move(folder_options));
  ssh_ = load_ssh_sharing(context_.data_dir, fs::path(context_.home.value_or("")),
                          context_.ssh_server_dir, env_var("USER").value_or(""), context_.log);
  {
    std::lock_guard lock(ssh_->mutex);
    ssh_->machine_name = machine_name_;
    ssh_->on_change = context_.on_state_changed;
  }

  auto displays_slot = std::make_shared<PlatformSlot<Displays>>(context_.platform.displays);
  // The check talks to the other computer over a peer session with MonitorCheck access.
  struct SessionChannel : CheckChannel {
    explicit SessionChannel(std::unique_ptr<PeerSession> s) : session(std::move(s)) {}
    std::expected<WireMessage, RequestFailure> request(const WireMessage& message,
                                                       std::chrono::milliseconds timeout) override {
      return peer_exchange(*session, message, timeout);
    }
    std::unique_ptr<PeerSession> session;
  };
  CheckOpener check_opener =
      [opener](const PeerInfo& peer) -> std::expected<std::unique_ptr<CheckChannel>, std::string> {
    if (!peer.address) return std::unexpected(std::string("no address"));
    auto session =
        opener(FolderPeerAddress{peer.node_id, peer.machine_name, peer.address->ip,
                                 static_cast<std::uint16_t>(peer.services_port), peer.node_key},
               "MonitorCheck");
    if (!session) return std::unexpected(session.error());
    return std::make_unique<SessionChannel>(std::move(*session));
  };
  monitor_check_ = new_monitor_check(std::make_shared<DisplaysProxy>(displays_slot),
                                     context_.platform.displays, context_.log, check_opener);

  auto audio_slot = std::make_shared<PlatformSlot<AudioDevice>>(context_.platform.audio);
  audio_ = std::make_shared<AudioProxy>(audio_slot);
  const bool has_sound = context_.platform.audio != nullptr;
  sender_ = std::make_unique<SoundSender>(has_sound ? audio_ : nullptr, context_.log);
  if (has_sound) {
    receiver_ = std::make_unique<SoundReceiver>(
        sound_senders_, std::make_shared<SoundPlayback>(audio_, context_.log), context_.log);
  }

  clipboard_slot_ = std::make_shared<PlatformSlot<ClipboardAccess>>(context_.platform.clipboard);
  clip_files_ = ClipFiles::create(clip_files_parts());
}

ClipFilesParts EngineServices::clip_files_parts() const {
  ClipFilesParts parts;
  parts.data_dir = context_.data_dir;
  parts.own_names = [config = context_.config] {
    std::shared_lock lock(config->lock);
    return std::pair(config->value.NodeId, config->value.MachineName);
  };
  parts.find_peer = context_.find_peer;
  parts.open_session =
      [open = session_opener_](
          const PeerInfo& peer) -> std::expected<std::unique_ptr<PeerSession>, std::string> {
    if (!peer.address) return std::unexpected(std::string("no address"));
    return open(FolderPeerAddress{peer.node_id, peer.machine_name, peer.address->ip,
                                  static_cast<std::uint16_t>(peer.services_port), peer.node_key},
                "Clipboard");
  };
  parts.log = context_.log;
  parts.notify = context_.notify;
  parts.state_changed = context_.on_state_changed;
  if (context_.test_platform) {
    // The test platform's slow computer: a pause before each piece of a served file.
    auto text = env_var("VELDRUNE_TEST_CLIP_DELAY_MS");
    if (auto ms = text ? parse_decimal<std::uint32_t>(*text) : std::nullopt) {
      parts.before_piece = [delay = std::chrono::milliseconds(*ms)] {
        std::this_thread::sleep_for(delay);
      };
    }
  }
  return parts;
}

EngineServices::~EngineServices() { shutdown(); }

void EngineServices::log(const std::string& line) const {
  if (context_.log) context_.log(line);
}

// ---- peer handlers, start and stop ----

void EngineServices::register_peer_handlers(PeerServices& registry) {
  registry.register_all(clip_files_->handlers());
  registry.register_all(folder_sync_handlers(folders_));
  register_ssh_handler(registry, ssh_);
  registry.register_all(monitor_check_handlers(monitor_check_));
  std::weak_ptr<MonitorCheck> check = monitor_check_;
  registry.on_session_closed([check](PeerSession& session) {
    if (auto strong = check.lock()) finish_monitor_check(*strong, session.session_number());
  });
}

void EngineServices::load_folders() {
  std::vector<SyncFolder> folders = load_folders_file(folders_->options.sync_dir, context_.log);
  for (const SyncFolder& folder : folders) {
    {
      std::lock_guard lock(folders_->mutex);
      folders_->folders.push_back(folder);
    }
    start_folder_sync(*folders_, folder);
  }
  if (is_ssh_enabled(*ssh_)) start_ssh_files_thread();
}

void EngineServices::start_ssh_files_thread() {
  spawn_detached([ssh = ssh_] { write_ssh_files(*ssh); });
}

void EngineServices::shutdown() {
  shutdown_folder_sync(*folders_);
  stop_clipboard_sync();
  sender_->set_sound_target(std::nullopt);
  if (receiver_) receiver_->stop();
  set_install_page(false, "");
}

// ---- the announcement and other computers ----

void EngineServices::fill_announcement(PeerInfo& announcement) {
  announcement.folders_gen = folders_generation(folder_list_snapshot(*folders_));
  announcement.ssh = is_ssh_enabled(*ssh_);
  {
    std::lock_guard lock(clipboard_lock_);
    std::uint16_t port = clipboard_ ? clipboard_->state().second : 0;
    announcement.clip_port = port == kClipboardPort ? 0 : port;
  }
  std::uint16_t audio_port = 0;
  if (receiver_ && receiver_->running()) {
    audio_port = receiver_->port();
    if (audio_port == kSoundPort) audio_port = 0;
  }
  announcement.audio_port = audio_port;
}

void EngineServices::peer_seen(const PeerInfo& computer) {
  const std::optional<IpAddress> ip =
      computer.address ? std::optional(computer.address->ip) : std::nullopt;
  // Folder lists and SSH keys are traded only with computers this one's user accepted: any
  // other computer can announce itself as often, and under as many names, as it likes.
  const bool accepted = this->accepted(computer);
  // A computer that announces no services port (the login-window helper) has nothing to read.
  const bool serves = computer.services_port > 0 && computer.services_port <= 65535;
  // Folder sync: read the computer's folder list when it changed or is a minute old.
  std::optional<FolderPeerAddress> contact;
  if (accepted && serves) {
    const std::string key = peer_key(computer.node_id);
    std::lock_guard lock(folders_->mutex);
    auto [it, added] = folders_->peers.try_emplace(key);
    FolderPeer& entry = it->second;
    if (added) {
      log(fmt::format("[Sync] Peer {} at {}:{}", computer.machine_name, ip ? ip->to_string() : "",
                      computer.services_port));
    }
    if (ip) {
      if (entry.address && entry.address->ip != *ip) {
        entry.last_contact.reset();
        entry.retry_at.reset();  // a new place: ask at once
        entry.failed_at.reset();
        entry.failed_readings = 0;
      }
      entry.address =
          FolderPeerAddress{computer.node_id, computer.machine_name, *ip,
                            static_cast<std::uint16_t>(computer.services_port), computer.node_key};
    }
    if (folder_reading_due(entry, computer.folders_gen, std::chrono::steady_clock::now())) {
      entry.running = true;
      contact = entry.address;
    }
  }
  if (contact) {
    spawn_detached([peer = *contact, gen = computer.folders_gen, service = folders_] {
      sync_engine_loop(peer, gen, service);
    });
  }

  // SSH sharing: fetch the computer's SSH details when both sides share SSH.
  bool rewrite = false;
  {
    const std::string ssh_key = ssh_node_key(computer.node_id);
    std::lock_guard lock(ssh_->mutex);
    ssh_->names[ssh_key] = computer.machine_name;
    if (!computer.ssh || !ssh_->enabled || ssh_->in_progress.contains(ssh_key) || !ip ||
        !serves) {
      return;
    }
    // The exchange authorises the other computer's key for logging in here, so it needs the
    // user's own permission for that computer, not only the other side's.
    if (!accepted) return;
    const std::string address = ip->to_string();
    const SshPeer* record = find_ssh_peer_record(ssh_->peers, computer.node_id);
    if (record && record->address != address) {
      SshPeer updated = *record;
      updated.address = address;
      upsert_ssh_peer(ssh_->peers, computer.node_id, std::move(updated));
      (void)save_ssh_state(*ssh_);
      rewrite = true;
    } else if (auto last = ssh_->attempts.find(ssh_key);
               last != ssh_->attempts.end() &&
               std::chrono::steady_clock::now() - last->second < kSshAttemptAge) {
      return;
    }
    ssh_->in_progress.insert(ssh_key);
    ssh_->attempts[ssh_key] = std::chrono::steady_clock::now();
  }
  if (rewrite) write_ssh_files(*ssh_);
  SshSessionOpener opener = [open = session_opener_, key = computer.node_key,
                             name = computer.machine_name](const std::string& node_id,
                                                           const SocketAddress& address) {
    return open(FolderPeerAddress{node_id, name, address.ip, address.port, key}, "Tools");
  };
  SocketAddress address{*ip, static_cast<std::uint16_t>(computer.services_port)};
  spawn_detached(
      [node_id = computer.node_id, name = computer.machine_name, address, ssh = ssh_,
       opener = std::move(opener)] { ssh_peer_exchange(node_id, name, address, ssh, opener); });
}

void EngineServices::peer_renewed(const PeerInfo& computer) {
  // A computer the user did not accept is neither read nor asked: its heartbeat only gives the
  // name the SSH view shows, which a renewal repeats. Acceptance reads the trust store alone,
  // and a change there ends renewals. An accepted computer's folder list and SSH details are
  // asked for by time (a minute old, a retry or an attempt due), so each heartbeat counts.
  if (accepted(computer)) peer_seen(computer);
}

bool EngineServices::accepted(const PeerInfo& computer) const {
  return context_.accepted && context_.accepted(computer.node_id, computer.node_key);
}

void EngineServices::sync_forget_peer(const std::string& node_id) {
  {
    std::lock_guard lock(folders_->mutex);
    folders_->peers.erase(peer_key(node_id));
  }
  folders_->changed();
}

void EngineServices::ssh_forget_peer(const std::string& node_id) {
  const std::string key = ssh_node_key(node_id);
  {
    std::lock_guard lock(ssh_->mutex);
    ssh_->attempts.erase(key);
    ssh_->status.erase(key);
    auto at = find_ssh_peer(ssh_->peers, node_id);
    if (!at) return;
    ssh_->peers.erase(ssh_->peers.begin() + static_cast<std::ptrdiff_t>(*at));
    (void)save_ssh_state(*ssh_);
  }
  write_ssh_files(*ssh_);
  if (ssh_->on_change) ssh_->on_change();
}

void EngineServices::ssh_refresh() {
  if (is_ssh_enabled(*ssh_)) start_ssh_files_thread();
}

// ---- folders ----

ErrorText EngineServices::share_folder(const std::string& path) {
  {
    std::lock_guard lock(folders_->mutex);
    if (auto refused = check_sync_folder(path, folders_->options.sync_dir.string(),
                                         folders_->folders, context_.home)) {
      return refused;
    }
  }
  if (!is_folder(path)) return "That folder does not exist.";
  std::string clean = clean_folder_path(path).value_or(path);
  SyncFolder folder{random_hex(8), last_component(clean), clean,
                    relative_path_within(clean, context_.home).value_or("")};
  return add_synced_folder(*folders_, folder);
}

ErrorText EngineServices::join_folder(const std::string& id, const std::string& label,
                                      const std::string& rel, const std::string& path) {
  if (is_blank(id) || utf16_len(id) > kMaxFolderId || !is_ascii_alnum(id)) {
    return "Unknown folder.";
  }
  {
    std::lock_guard lock(folders_->mutex);
    if (!folders_->running.empty() && folders_->running.contains(id)) {
      return "This folder is already synced here.";
    }
    if (auto refused = check_sync_folder(path, folders_->options.sync_dir.string(),
                                         folders_->folders, context_.home)) {
      return refused;
    }
  }
  std::string clean = clean_folder_path(path).value_or(path);
  std::error_code ec;
  fs::create_directories(clean, ec);
  if (ec) return fmt::format("The folder could not be created: {}", ec.message());
  SyncFolder folder{
      id, is_blank(label) ? last_component(clean) : default_share_name(label), clean,
      is_safe_relative_path(rel) ? rel : relative_path_within(clean, context_.home).value_or("")};
  return add_synced_folder(*folders_, folder);
}

void EngineServices::leave_folder(const std::string& id) {
  std::shared_ptr<RunningFolder> running;
  {
    std::lock_guard lock(folders_->mutex);
    if (auto it = folders_->running.find(id); it != folders_->running.end()) {
      running = std::move(it->second);
      folders_->running.erase(it);
    }
    std::erase_if(folders_->folders, [&](const SyncFolder& f) { return f.id == id; });
    (void)save_folders_json(folders_->options.sync_dir, folders_->folders);
    folders_->status.erase(id);
  }
  if (running) stop_folder_sync(*running);
  std::error_code ec;
  fs::remove(index_json_path(folders_->options.sync_dir, id), ec);
  fs::remove(index_root_path(folders_->options.sync_dir, id), ec);
  folders_->changed();
}

// ---- SSH ----

ErrorText EngineServices::ssh_enable() {
  if (ssh_needs_admin_setup(*ssh_)) {
    if (!context_.admin_approval) return ssh_server_problem(*ssh_);
    if (!context_.admin_approval()) return "Needs administrator approval.";
    if (auto problem = ssh_server_problem(*ssh_)) return problem;
  }
  ErrorText result = ensure_ssh_key(*ssh_);
  if (!result) {
    {
      std::lock_guard lock(ssh_->mutex);
      ssh_->enabled = true;
      (void)save_ssh_state(*ssh_);
      ssh_->attempts.clear();
    }
    write_ssh_files(*ssh_);
    if (ssh_->on_change) ssh_->on_change();
  }
  if (context_.on_announce_needed) context_.on_announce_needed();
  return result;
}

void EngineServices::ssh_disable() {
  {
    std::lock_guard lock(ssh_->mutex);
    ssh_->enabled = false;
    ssh_->peers.clear();
    (void)save_ssh_state(*ssh_);
  }
  write_ssh_files(*ssh_);
  if (ssh_->on_change) ssh_->on_change();
  if (context_.on_announce_needed) context_.on_announce_needed();
}

// ---- state views ----

J EngineServices::folders_json() {
  struct Row {
    SyncFolder folder;
    std::string status;
    std::uint32_t files = 0;
    std::uint32_t folders = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> peers;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(folders_->mutex);
    for (const SyncFolder& folder : folders_->folders) {
      Row row;
      row.folder = folder;
      if (auto it = folders_->running.find(folder.id); it != folders_->running.end()) {
        std::lock_guard index(it->second->index_lock);
        for (const auto& [path, entry] : it->second->index.files) {
          if (entry.d) continue;
          if (entry.dir) {
            ++row.folders;
          } else {
            ++row.files;
            row.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(entry.s, 0));
          }
        }
      }
      for (const auto& [key, peer] : folders_->peers) {
        if (!peer.offered || !peer.address) continue;
        bool offers = std::any_of(peer.offered->begin(), peer.offered->end(),
                                  [&](const OfferedFolder& f) { return f.id == folder.id; });
        if (offers) row.peers.push_back(peer.address->name);
      }
      std::sort(row.peers.begin(), row.peers.end(), [](const std::string& a, const std::string& b) {
        return less_ignore_case_utf16(a, b);
      });
      if (!is_folder(folder.path)) {
        row.status = "Folder not found";
      } else if (row.peers.empty()) {
        row.status = "Not synced anywhere else yet";
      } else if (auto note = folders_->status.find(folder.id); note != folders_->status.end()) {
        row.status = note->second;
      } else {
        // No exchange has ended yet: nothing says the two sides agree.
        row.status = fmt::format("Syncing with {}", row.peers.front());
      }
      rows.push_back(std::move(row));
    }
  }
  J out = J::array();
  for (const Row& row : rows) {
    J names = J::array();
    for (const std::string& name : row.peers) names.push(J::str(name));
    out.push(J::object()
                 .f("id", J::str(row.folder.id))
                 .f("label", J::str(row.folder.label))
                 .f("path", J::str(row.folder.path))
                 .f("status", J::str(row.status))
                 .f("files", J::integer(row.files))
                 .f("folders", J::integer(row.folders))
                 .f("bytes", J::integer(static_cast<std::int64_t>(row.bytes)))
                 .f("peers", std::move(names)));
  }
  return out;
}

J EngineServices::offered_folders_json() {
  struct Offer {
    OfferedFolder folder;
    std::string from;
    std::string default_path;
  };
  std::vector<Offer> offers;
  {
    std::lock_guard lock(folders_->mutex);
    std::vector<const FolderPeer*> computers;
    for (const auto& [key, peer] : folders_->peers) {
      if (peer.offered && peer.address) computers.push_back(&peer);
    }
    std::stable_sort(computers.begin(), computers.end(),
                     [](const FolderPeer* a, const FolderPeer* b) {
                       return less_ignore_case_utf16(a->address->name, b->address->name);
                     });
    std::set<std::string> taken;
    const fs::path home(context_.home.value_or(""));
    for (const FolderPeer* peer : computers) {
      for (const OfferedFolder& folder : *peer->offered) {
        if (folders_->running.contains(folder.id) || !taken.insert(folder.id).second) continue;
        fs::path proposed = !folder.rel.empty() && is_safe_relative_path(folder.rel)
                                ? home / folder.rel
                                : home / default_share_name(folder.label);
        offers.push_back({folder, peer->address->name, proposed.string()});
      }
    }
  }
  std::stable_sort(offers.begin(), offers.end(), [](const Offer& a, const Offer& b) {
    return less_utf16(to_upper_utf16(a.folder.label), to_upper_utf16(b.folder.label));
  });
  J out = J::array();
  for (const Offer& offer : offers) {
    out.push(J::object()
                 .f("id", J::str(offer.folder.id))
                 .f("label", J::str(offer.folder.label))
                 .f("rel", J::str(offer.folder.rel))
                 .f("from", J::str(offer.from))
                 .f("default_path", J::str(offer.default_path)));
  }
  return out;
}

std::optional<J> EngineServices::ssh_state_json(const std::vector<PeerInfo>& computers) {
  std::vector<SshListedComputer> listed;
  for (const PeerInfo& p : computers) {
    listed.push_back({p.node_id, p.machine_name, p.services_port, p.ssh});
  }
  return veldrune::ssh_state_json(*ssh_, listed);
}

// ---- monitor check ----

bool EngineServices::monitor_check_available() {
  return monitor_check_->platform_displays != nullptr;
}

bool EngineServices::monitor_check_running() { return monitor_check_busy(*monitor_check_); }

std::uint8_t EngineServices::run_monitor_check(const PeerInfo& computer) {
  return veldrune::run_monitor_check(*monitor_check_, computer);
}

// ---- clipboard ----

void EngineServices::start_clipboard_sync(std::uint16_t port) {
  std::lock_guard lock(clipboard_lock_);
  if (clipboard_) {
    // The same port while enabled leaves the service as it is, also when its bind failed or
    // it moved to a fallback port: otherwise every settings reload would restart it.
    auto [running, bound] = clipboard_->state();
    if ((clipboard_->enabled() && clipboard_->requested_port() == port) ||
        (running && bound == port)) {
      return;
    }
    clipboard_->stop();
    clipboard_.reset();
  }
  ClipboardServiceParts parts;
  if (context_.platform.clipboard)
    parts.clipboard = std::make_shared<ClipboardProxy>(clipboard_slot_);
  parts.identity = context_.identity;
  parts.node_id = node_id_;
  parts.log = context_.log;
  parts.port = port;
  std::weak_ptr<ClipFiles> files = clip_files_;
  parts.sinks =
      ClipOfferSinks{[files](const std::vector<std::string>& paths) -> std::optional<FileOffer> {
                       auto strong = files.lock();
                       return strong ? strong->register_local_copy(paths) : std::nullopt;
                     },
                     [files](const IpAddress& sender, const FileOffer& offer) -> PasteCallback {
                       auto strong = files.lock();
                       if (strong) return strong->make_paste_provider(sender, offer);
                       return [] {
                         return std::expected<std::vector<std::string>, std::string>(
                             std::unexpected(std::string("Veldrune is stopping.")));
                       };
                     }};
  auto service = ClipboardService::create(std::move(parts));
  service->start();
  service->set_peers(saved_peers_->copy());
  clipboard_ = std::move(service);
}

void EngineServices::stop_clipboard_sync() {
  std::shared_ptr<ClipboardService> service;
  {
    std::lock_guard lock(clipboard_lock_);
    service = std::move(clipboard_);
  }
  if (service) service->stop();
}

void EngineServices::set_clipboard_peers(const std::vector<ClipboardPeer>& peers) {
  if (!saved_peers_->replace(peers)) return;
  std::lock_guard lock(clipboard_lock_);
  if (clipboard_) clipboard_->set_peers(peers);
}

bool SavedClipboardPeers::replace(const std::vector<ClipboardPeer>& peers) {
  std::lock_guard lock(lock_);
  if (peers == peers_) return false;
  peers_ = peers;
  return true;
}

std::vector<ClipboardPeer> SavedClipboardPeers::copy() const {
  std::lock_guard lock(lock_);
  return peers_;
}

std::vector<TransferRecord> EngineServices::transfers() { return clip_files_->transfers(); }

// ---- sound ----

void EngineServices::start_audio(const SoundPlan& plan) {
  sound_senders_->replace(plan.senders);
  if (!plan.play_here) {
    if (receiver_ && receiver_->running()) receiver_->stop();
    sender_->set_sound_target(plan.send_to);
    return;
  }
  // Capture stops before the receiver starts: this computer never plays and sends at once.
  sender_->set_sound_target(std::nullopt);
  if (!receiver_) return;
  if (!receiver_->running()) receiver_->start(context_.sound_port);
  if (plan.senders.empty() || !receiver_->running()) return;
  receiver_->playback().prime(plan.senders.front(), std::chrono::steady_clock::now());
}

void EngineServices::mute_local_sound(bool) {}

// ---- install page ----

std::optional<std::string> EngineServices::set_install_page(bool on, const std::string& name) {
  std::lock_guard lock(install_lock_);
  if (!on) {
    auto page = std::move(install_page_);
    auto responder = std::move(install_responder_);
    if (page) stop_install_page(*page);
    install_host_.clear();
    return std::nullopt;
  }
  if (!install_page_) {
    InstallPageOptions options{
        .machine_name = name,
        .log = context_.log,
        .first_port = context_.install_page_port,
        .listen_address = context_.install_page_address,
        .installers_dir = context_.installers_dir,
        .cache_dir = context_.data_dir / "installers",
        .download = context_.download,
        .site_base = context_.release_site.base,
        .site_name = context_.release_site.display_name,
        .key = context_.release_site.key,
    };
    auto started = start_install_page(std::move(options));
    if (!started) {
      log(fmt::format("[Rollout] Could not start the install page: {}", started.error()));
      return std::nullopt;
    }
    install_page_ = std::move(*started);
    log(fmt::format("[Rollout] Install page on port {}", install_page_port(*install_page_)));
    // The page works without its name on the network: it is then reached by this computer's
    // own name, which nobody else answers for.
    std::expected<std::unique_ptr<MdnsResponder>, std::string> responder =
        std::unexpected("No name responder.");
    if (context_.start_name_responder) responder = context_.start_name_responder(name, context_.log);
    if (responder) {
      install_responder_ = std::move(*responder);
      install_host_ = install_responder_->name();
    } else {
      log(fmt::format("[Rollout] Could not start the install page: {}", responder.error()));
      install_host_ = computer_specific_mdns_name(name);
    }
  }
  return http_url(install_host_.empty() ? kDefaultPageHost : install_host_,
                  install_page_port(*install_page_));
}

}  // namespace veldrune
