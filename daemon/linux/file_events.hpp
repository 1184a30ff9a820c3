// File-system events of one folder tree through inotify: one watch per folder, folders that
// appear are watched as they come, and changes reach the callback about 0.2 s after the first
// of a burst, each path once. An empty text means "scan the whole folder again": the kernel
// dropped events, the folder itself was removed or moved, or too many changes piled up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/platform/platform.hpp"

namespace veldrune {

// One event as the kernel wrote it.
struct InotifyRecord {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;  // without the NUL padding; empty for events of the watched folder itself
};

// Decodes what one read of an inotify descriptor returned. A record that runs past the end
// of the bytes ends the decoding.
std::vector<InotifyRecord> decode_inotify_events(std::string_view bytes);

// Changed paths waiting for delivery, each once, in the order first seen. Past `limit` paths
// they collapse into one rescan.
class PendingChanges {
 public:
  explicit PendingChanges(std::size_t limit = 10'000) : limit_(limit) {}
  void add(const std::string& path);
  void rescan();
  bool empty() const { return !rescan_ && paths_.empty(); }
  // The texts for the callback (a rescan is one empty text) and a fresh start.
  std::vector<std::string> take();

 private:
  std::size_t limit_;
  bool rescan_ = false;
  std::vector<std::string> paths_;
  std::unordered_set<std::string> seen_;
};

// The watches of one folder tree on one inotify descriptor. Not thread-safe: one thread
// reads the descriptor and feeds every record to handle().
class WatchTree {
 public:
  WatchTree(int inotify_fd, std::string root);
  WatchTree(const WatchTree&) = delete;
  WatchTree& operator=(const WatchTree&) = delete;

  // Watches the root and every folder below it; fails with "the folder does not exist" when
  // the root is not a folder.
  std::expected<void, std::string> start();
  void handle(const InotifyRecord& record, PendingChanges& changes);
  // The root was removed or moved away; nothing is watched until start() succeeds again.
  bool root_gone() const { return root_gone_; }
  std::size_t watch_count() const { return paths_.size(); }
  const std::string& root() const { return root_; }

 private:
  // Adds watches for `folder` and the folders below it; reports what it finds inside when
  // `report` is given (files made before the watch existed).
  void watch_tree(const std::string& folder, PendingChanges* report);
  bool add_watch(const std::string& folder);
  void forget_tree(const std::string& folder);
  void lose_root(PendingChanges& changes);

  int fd_;
  std::string root_;
  bool root_gone_ = false;
  bool limit_logged_ = false;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> paths_;
};

using FolderCallback = std::function<void(const std::string&)>;

// A running watch. Dropping it stops the watch and waits for a callback that is running;
// the callback is never called after that.
class FolderWatch final : public FolderEventStream {
 public:
  struct State;
  explicit FolderWatch(std::shared_ptr<State> state);
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch() override;

 private:
  std::shared_ptr<State> state_;
};

// Starts watching an existing folder; "the folder does not exist" for anything else. The
// callback runs on the watch's own thread, one text at a time.
std::expected<std::unique_ptr<FolderWatch>, std::string> watch_folder(const std::string& path,
                                                                      FolderCallback callback);

// File-system events through inotify, for the sharing services.
class InotifyFolderEvents final : public FolderEvents {
 public:
  std::expected<std::unique_ptr<FolderEventStream>, std::string> watch(
      const std::string& folder, FolderEventCallback callback) override;
};

}  // namespace veldrune
