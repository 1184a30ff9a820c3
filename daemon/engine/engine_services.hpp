// The engine's CoreServices object: owns folder sync, SSH sharing, the same-monitor check,
// sound, the clipboard service and the install page, wires them to the engine's callbacks and
// serialises the start and stop of the long-lived ones under small locks of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/engine/core_services.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/offices/mdns_responder.hpp"
#include "daemon/engine/offices/release_site.hpp"
#include "daemon/engine/sound_routing.hpp"
#include "daemon/platform/platform.hpp"
#include "daemon/platform/proxies.hpp"
#include "daemon/sharing/clip_files.hpp"
#include "daemon/sharing/clipboard_service.hpp"
#include "daemon/sharing/folder_sync.hpp"
#include "daemon/sharing/install_page.hpp"
#include "daemon/sharing/monitor_check.hpp"
#include "daemon/sharing/sound.hpp"
#include "daemon/sharing/ssh_exchange.hpp"
#include "daemon/sharing/ssh_sharing.hpp"

namespace veldrune {

// What the engine start hands to the services.
struct ServicesContext {
  std::shared_ptr<SharedConfig> config;
  std::filesystem::path data_dir;
  std::optional<std::string> home;
  std::function<void(const std::string&)> log;
  std::function<void()> on_state_changed;
  std::function<void()> on_announce_needed;
  // A desktop notice (logged too).
  std::function<void(const std::string&)> notify;
  // The discovered computer with the node id, from both peer tables.
  std::function<std::optional<PeerInfo>(const std::string&)> find_peer;
  Platform platform;
  std::shared_ptr<ClipboardPeerAddresses> clipboard_extra;
  bool test_platform = false;
  std::shared_ptr<PeerServices> peer_services;
  std::shared_ptr<const Identity> identity;
  // The user, or a passed monitor check, accepted the computer with this key
  // (is_accepted_peer): only such computers are asked for folder lists and SSH keys.
  std::function<bool(const std::string& node_id, const std::string& key)> accepted;
  // Asked before SSH is turned on where the SSH server needs an administrator; absent here.
  std::function<bool()> admin_approval;
  std::filesystem::path ssh_server_dir = "/etc/ssh";
  std::uint16_t install_page_port = 80;  // the first port the install page tries
  IpAddress install_page_address = IpAddress::v4(0, 0, 0, 0);
  // The installers carried with this copy, the site that missing ones come from, and how.
  std::filesystem::path installers_dir = "installers";
  ReleaseSite release_site;
  DownloadFunction download;
  // Claims the page's name on the local network (multicast DNS).
  std::function<std::expected<std::unique_ptr<MdnsResponder>, std::string>(
      const std::string& machine_name, MdnsResponder::Log log)>
      start_name_responder;
  std::uint16_t sound_port = kSoundPort;  // the first port the sound receiver tries
};

// The last clipboard peer list the engine handed over, passed to every newly started clipboard
// service.
class SavedClipboardPeers {
 public:
  // False when the list equals the saved one.
  bool replace(const std::vector<ClipboardPeer>& peers);
  std::vector<ClipboardPeer> copy() const;

 private:
  mutable std::mutex lock_;
  std::vector<ClipboardPeer> peers_;  // guarded by lock_
};

class EngineServices final : public CoreServices {
 public:
  explicit EngineServices(ServicesContext context);
  ~EngineServices() override;

  void register_peer_handlers(PeerServices& registry) override;
  void load_folders() override;
  void shutdown() override;
  void fill_announcement(PeerInfo& announcement) override;
  void peer_seen(const PeerInfo& computer) override;
  void peer_renewed(const PeerInfo& computer) override;
  void sync_forget_peer(const std::string& node_id) override;
  void ssh_forget_peer(const std::string& node_id) override;
  void ssh_refresh() override;
  ErrorText share_folder(const std::string& path) override;
  ErrorText join_folder(const std::string& id, const std::string& label, const std::string& rel,
                        const std::string& path) override;
  void leave_folder(const std::string& id) override;
  ErrorText ssh_enable() override;
  void ssh_disable() override;
  J folders_json() override;
  J offered_folders_json() override;
  std::optional<J> ssh_state_json(const std::vector<PeerInfo>& computers) override;
  bool monitor_check_available() override;
  bool monitor_check_running() override;
  std::uint8_t run_monitor_check(const PeerInfo& computer) override;
  void start_clipboard_sync(std::uint16_t port) override;
  void stop_clipboard_sync() override;
  void set_clipboard_peers(const std::vector<ClipboardPeer>& peers) override;
  std::vector<TransferRecord> transfers() override;
  void start_audio(const SoundPlan& plan) override;
  void mute_local_sound(bool mute) override;
  std::optional<std::string> set_install_page(bool on, const std::string& name) override;

  // For tests and the state views.
  FolderSync& folder_sync() { return *folders_; }
  SshSharing& ssh() { return *ssh_; }
  SoundReceiver* sound_receiver() { return receiver_.get(); }
  ClipFiles& clip_files() { return *clip_files_; }

 private:
  void log(const std::string& line) const;
  ClipFilesParts clip_files_parts() const;
  void start_ssh_files_thread();
  bool accepted(const PeerInfo& computer) const;

  const ServicesContext context_;
  std::string node_id_;
  std::string machine_name_;
  std::shared_ptr<PlatformSlot<ClipboardAccess>> clipboard_slot_;
  std::shared_ptr<ClipFiles> clip_files_;
  FolderSessionOpener session_opener_;
  std::shared_ptr<FolderSync> folders_;
  std::shared_ptr<SshSharing> ssh_;
  std::shared_ptr<MonitorCheck> monitor_check_;
  std::shared_ptr<AudioProxy> audio_;
  std::unique_ptr<SoundSender> sender_;
  std::shared_ptr<SoundAcceptList> sound_senders_ = std::make_shared<SoundAcceptList>();
  std::unique_ptr<SoundReceiver> receiver_;  // only where the platform has sound

  std::mutex clipboard_lock_;
  std::shared_ptr<ClipboardService> clipboard_;  // guarded by clipboard_lock_

  const std::shared_ptr<SavedClipboardPeers> saved_peers_ = std::make_shared<SavedClipboardPeers>();

  std::mutex install_lock_;
  std::unique_ptr<InstallPage> install_page_;                // guarded by install_lock_
  std::unique_ptr<MdnsResponder> install_responder_;        // guarded by install_lock_
  std::string install_host_;                                 // guarded by install_lock_
};

}  // namespace veldrune
