// Copied files between computers: the copying side registers what was copied here (the
// local copy) and serves its list and its files to the computer where it is pasted
// (clip_list, clip_get); the pasting side fetches them into a folder of its own under
// "Pasted" in the data folder, with progress in the transfers list and notices for large
// pastes.
//
// Nothing outside the copied items is ever read: every path a peer names is checked name by
// name and opened below the item without following a symbolic link. Nothing outside the
// paste folder is ever written: its files are made below the folder in the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clip/file_offer.hpp"
#include "core/clip/transfer.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/net.hpp"
#include "core/peers/peer_services.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

// "Pasted" in the data folder.
std::filesystem::path pasted_folder(const std::filesystem::path& data_dir);

// Removes every folder in the Pasted folder (and every link, itself) last modified more than
// `max_age` before now; plain files stay. Errors are skipped.
void remove_old_pastes(const std::filesystem::path& data_dir,
                       std::chrono::seconds max_age = std::chrono::hours(24));

struct LocalCopyItem {
  std::string name;    // as in the offer
  std::string source;  // the copied path
  bool operator==(const LocalCopyItem&) const = default;
};

struct ClipFilesParts {
  std::filesystem::path data_dir;
  // This computer's node id and machine name, read when an offer is made.
  std::function<std::pair<std::string, std::string>()> own_names;
  // The discovered computer with the node id.
  std::function<std::optional<PeerInfo>(const std::string& node_id)> find_peer;
  // A session with the computer, granted the "Clipboard" service, 5 s to connect.
  std::function<std::expected<std::unique_ptr<PeerSession>, std::string>(const PeerInfo&)>
      open_session;
  std::function<void(const std::string&)> log;
  std::function<void(const std::string&)> notify;  // a desktop notice
  std::function<void()> state_changed;             // the transfers changed
  // Bytes available to the user on the file system of the folder; none when unknown.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
  // Runs before each piece of a served file is read (the test platform's slow computer).
  std::function<void()> before_piece;
  std::chrono::seconds copy_lifetime{28800};
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class ClipFiles : public std::enable_shared_from_this<ClipFiles> {
 public:
  static std::shared_ptr<ClipFiles> create(ClipFilesParts parts);
  ClipFiles(const ClipFiles&) = delete;
  ClipFiles& operator=(const ClipFiles&) = delete;

  // ---- the copying side ----

  // Registers files copied here as the local copy (replacing the last one) and answers the
  // offer to send; none when nothing may be offered (only pasted files, or nothing usable).
  std::optional<FileOffer> register_local_copy(const std::vector<std::string>& paths);
  // The items of the local copy with that id while it is younger than the copy lifetime.
  std::optional<std::vector<LocalCopyItem>> find_local_copy(const std::string& offer_id) const;
  // "clip_list" and "clip_get" with the Clipboard access bit, holding this object weakly.
  std::vector<HandlerRegistration> handlers();
  IoResult<> handle_clip_list(PeerSession& session, const WireMessage& request) const;
  IoResult<> handle_clip_get(PeerSession& session, const WireMessage& request) const;

  // ---- the pasting side ----

  // Fetches the offer's files on paste (any thread, any number of times); holds this object
  // weakly and fails with "Veldrune is stopping." once it is gone.
  PasteCallback make_paste_provider(const IpAddress& sender, const FileOffer& offer);
  // Fetches the files into "Pasted/{offer id}" and answers the pasted items' paths in the
  // offer's order; a repeated paste whose files are all still there answers the same paths
  // without asking the other computer.
  std::expected<std::vector<std::string>, std::string> paste(const FileOffer& offer,
                                                             const IpAddress& sender);
  // Newest first.
  std::vector<TransferRecord> transfers() const;

 private:
  explicit ClipFiles(ClipFilesParts parts) : parts_(std::move(parts)) {}

  struct LocalCopy {
    std::string offer_id;
    std::vector<LocalCopyItem> items;
    std::chrono::steady_clock::time_point registered;
  };
  void log(const std::string& line) const {
    if (parts_.log) parts_.log(line);
  }
  void changed() const {
    if (parts_.state_changed) parts_.state_changed();
  }
  void notify(const std::string& text) const {
    if (parts_.notify) parts_.notify(text);
  }
  // Applies the change to the record of the offer, if any, and tells the state document.
  void update_record(const std::string& offer_id,
                     const std::function<void(TransferRecord&)>& change);

  const ClipFilesParts parts_;

  mutable std::mutex local_copy_lock_;
  std::optional<LocalCopy> local_copy_;  // guarded by local_copy_lock_

  // Held for the whole of each paste, so pastes run one after another.
  std::mutex paste_lock_;

  mutable std::mutex transfers_lock_;
  std::vector<TransferRecord> transfers_;  // oldest first; guarded by transfers_lock_

  std::mutex pasted_lock_;
  // offer id -> the paths of its last successful paste
  std::map<std::string, std::vector<std::string>> pasted_;  // guarded by pasted_lock_
};

}  // namespace veldrune
