// The one interface through which the engine starts, stops, feeds and queries the sharing
// services, the same-monitor check and the install page. The engine holds one object in a
// set-once cell; before it is set, callers get the null form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clip/transfer.hpp"
#include "core/json.hpp"

namespace veldrune {

struct PeerInfo;
class PeerServices;
struct SoundPlan;
struct ClipboardPeer;

// An absent text means success.
using ErrorText = std::optional<std::string>;

class CoreServices {
 public:
  virtual ~CoreServices() = default;
  virtual void register_peer_handlers(PeerServices& registry) = 0;
  virtual void load_folders() = 0;
  virtual void shutdown() = 0;
  virtual void fill_announcement(PeerInfo& announcement) = 0;
  virtual void peer_seen(const PeerInfo& computer) = 0;
  // A heartbeat that only renewed the computer's record (PeerTable::on_heard_again).
  virtual void peer_renewed(const PeerInfo& computer) = 0;
  virtual void sync_forget_peer(const std::string& node_id) = 0;
  virtual void ssh_forget_peer(const std::string& node_id) = 0;
  virtual void ssh_refresh() = 0;
  virtual ErrorText share_folder(const std::string& path) = 0;
  virtual ErrorText join_folder(const std::string& id, const std::string& label,
                                const std::string& rel, const std::string& path) = 0;
  virtual void leave_folder(const std::string& id) = 0;
  virtual ErrorText ssh_enable() = 0;
  virtual void ssh_disable() = 0;
  virtual J folders_json() = 0;
  virtual J offered_folders_json() = 0;
  virtual std::optional<J> ssh_state_json(const std::vector<PeerInfo>& computers) = 0;
  virtual bool monitor_check_available() = 0;
  virtual bool monitor_check_running() = 0;
  virtual std::uint8_t run_monitor_check(const PeerInfo& computer) = 0;
  virtual void start_clipboard_sync(std::uint16_t port) = 0;
  virtual void stop_clipboard_sync() = 0;
  virtual void set_clipboard_peers(const std::vector<ClipboardPeer>& peers) = 0;
  // The pastes of copied files, newest first.
  virtual std::vector<TransferRecord> transfers() = 0;
  virtual void start_audio(const SoundPlan& plan) = 0;
  virtual void mute_local_sound(bool mute) = 0;
  virtual std::optional<std::string> set_install_page(bool on, const std::string& name) = 0;
};

inline constexpr const char* kFolderSyncMissing = "Folder sync is not available in this build.";
inline constexpr const char* kSshMissing = "SSH is not available in this build.";

// A build without the sharing services, and the answer before the real one is set. Not final:
// a test double can take these bodies and override only what it records.
class NullCoreServices : public CoreServices {
 public:
  void register_peer_handlers(PeerServices&) override {}
  void load_folders() override {}
  void shutdown() override {}
  void fill_announcement(PeerInfo&) override {}
  void peer_seen(const PeerInfo&) override {}
  void peer_renewed(const PeerInfo&) override {}
  void sync_forget_peer(const std::string&) override {}
  void ssh_forget_peer(const std::string&) override {}
  void ssh_refresh() override {}
  ErrorText share_folder(const std::string&) override { return kFolderSyncMissing; }
  ErrorText join_folder(const std::string&, const std::string&, const std::string&,
                        const std::string&) override {
    return kFolderSyncMissing;
  }
  void leave_folder(const std::string&) override {}
  ErrorText ssh_enable() override { return kSshMissing; }
  void ssh_disable() override {}
  J folders_json() override { return J::array(); }
  J offered_folders_json() override { return J::array(); }
  std::optional<J> ssh_state_json(const std::vector<PeerInfo>&) override { return std::nullopt; }
  bool monitor_check_available() override { return false; }
  bool monitor_check_running() override { return false; }
  std::uint8_t run_monitor_check(const PeerInfo&) override { return 2; }
  void start_clipboard_sync(std::uint16_t) override {}
  void stop_clipboard_sync() override {}
  void set_clipboard_peers(const std::vector<ClipboardPeer>&) override {}
  std::vector<TransferRecord> transfers() override { return {}; }
  void start_audio(const SoundPlan&) override {}
  void mute_local_sound(bool) override {}
  std::optional<std::string> set_install_page(bool, const std::string&) override {
    return std::nullopt;
  }
};

}  // namespace veldrune
