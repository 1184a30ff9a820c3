#include "daemon/linux/file_events.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace veldrune {
namespace {

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr auto kLatency = std::chrono::milliseconds(200);
// While the root is gone, how often to look whether a folder is back at its path.
constexpr auto kRootRetry = std::chrono::seconds(1);

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

bool is_within(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::vector<InotifyRecord> decode_inotify_events(std::string_view bytes) {
  std::vector<InotifyRecord> out;
  std::size_t pos = 0;
  while (bytes.size() - pos >= sizeof(inotify_event)) {
    inotify_event header;
    std::memcpy(&header, bytes.data() + pos, sizeof header);
    std::size_t total = sizeof header + header.len;
    if (header.len > bytes.size() - pos - sizeof header) break;
    InotifyRecord record{header.wd, header.mask, header.cookie, {}};
    std::string_view name = bytes.substr(pos + sizeof header, header.len);
    record.name = std::string(name.substr(0, name.find('\0')));
    out.push_back(std::move(record));
    pos += total;
  }
  return out;
}

void PendingChanges::add(const std::string& path) {
  if (rescan_) return;
  if (!seen_.insert(path).second) return;
  if (paths_.size() >= limit_) return rescan();
  paths_.push_back(path);
}

void PendingChanges::rescan() {
  rescan_ = true;
  paths_.clear();
  seen_.clear();
}

std::vector<std::string> PendingChanges::take() {
  std::vector<std::string> out;
  if (rescan_) {
    out.emplace_back();
  } else {
    for (auto& path : paths_) out.push_back(sanitize_utf8(path));
  }
  rescan_ = false;
  paths_.clear();
  seen_.clear();
  return out;
}

WatchTree::WatchTree(int inotify_fd, std::string root)
    : fd_(inotify_fd), root_(without_trailing_slashes(std::move(root))) {}

std::expected<void, std::string> WatchTree::start() {
  if (!is_folder(root_)) return std::unexpected("the folder does not exist");
  int wd = ::inotify_add_watch(fd_, root_.c_str(), kFolderMask);
  if (wd < 0) return std::unexpected(errno_text(errno));
  paths_[wd] = root_;
  root_wd_ = wd;
  root_gone_ = false;
  PendingChanges ignored;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) watch_tree(it->path().string(), nullptr);
  }
  return {};
}

bool WatchTree::add_watch(const std::string& folder) {
  int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderMask | IN_DONT_FOLLOW);
  if (wd >= 0) {
    paths_[wd] = folder;
    return true;
  }
  if (errno == ENOSPC && !limit_logged_) {
    limit_logged_ = true;
    log_fmt(
        "File events: no more folders can be watched under {} (fs.inotify.max_user_watches); "
        "changes there are found by the regular rescan",
        root_);
  }
  return false;
}

void WatchTree::watch_tree(const std::string& folder, PendingChanges* report) {
  if (!add_watch(folder)) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string path = it->path().string();
    if (report) report->add(path);
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) watch_tree(path, report);
  }
}

void WatchTree::forget_tree(const std::string& folder) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (it->first != root_wd_ && is_within(it->second, folder)) {
      ::inotify_rm_watch(fd_, it->first);
      it = paths_.erase(it);
    } else {
      ++it;
    }
  }
}

void WatchTree::lose_root(PendingChanges& changes) {
  changes.rescan();
  if (root_gone_) return;
  root_gone_ = true;
  for (const auto& [wd, path] : paths_) ::inotify_rm_watch(fd_, wd);
  paths_.clear();
  root_wd_ = -1;
  log_fmt("File events: the watched folder {} was removed or moved", root_);
}

void WatchTree::handle(const InotifyRecord& record, PendingChanges& changes) {
  if (record.mask & IN_Q_OVERFLOW) return changes.rescan();
  auto found = paths_.find(record.wd);
  if (found == paths_.end()) return;
  const std::string folder = found->second;
  bool is_root = record.wd == root_wd_;
  if (record.mask & IN_IGNORED) {
    paths_.erase(found);
    if (is_root) lose_root(changes);
    return;
  }
  if (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
    // A sub-folder's removal reaches its parent's watch as a named event as well.
    if (is_root) lose_root(changes);
    return;
  }
  if (record.name.empty()) return changes.add(folder);
  std::string path = join(folder, record.name);
  changes.add(path);
  if (!(record.mask & IN_ISDIR)) return;
  if (record.mask & IN_MOVED_FROM) forget_tree(path);
  if (record.mask & (IN_CREATE | IN_MOVED_TO)) watch_tree(path, &changes);
}

struct FolderWatch::State {
  UniqueFd inotify;
  UniqueFd stop;
  std::unique_ptr<WatchTree> tree;
  FolderCallback callback;
  std::thread thread;
  std::atomic<bool> stopped{false};

  void run();
  void read_events(PendingChanges& changes);
  void deliver(PendingChanges& changes);
};

void FolderWatch::State::read_events(PendingChanges& changes) {
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (const auto& record : decode_inotify_events({buffer, static_cast<std::size_t>(n)})) {
      tree->handle(record, changes);
    }
  }
}

void FolderWatch::State::deliver(PendingChanges& changes) {
  for (const auto& text : changes.take()) {
    if (stopped.load()) return;
    try {
      callback(text);
    } catch (...) {
      write_log("File events: the change handler failed");
    }
  }
}

void FolderWatch::State::run() {
  using Clock = std::chrono::steady_clock;
  PendingChanges changes;
  // No delivery pending while `due` is the far future.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point due = kNever;
  auto retry_at = Clock::now() + kRootRetry;
  for (;;) {
    int timeout = -1;
    auto now = Clock::now();
    if (due != kNever) {
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::max(due - now, Clock::duration{}))
              .count());
    } else if (tree->root_gone()) {
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::max(retry_at - now, Clock::duration{}))
              .count());
    }
    pollfd fds[2] = {{stop.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) {
      log_fmt("File events: waiting for changes failed: {}", errno_text(errno));
      return;
    }
    if (fds[0].revents != 0 || stopped.load()) return;
    if (ready > 0 && fds[1].revents != 0) read_events(changes);
    now = Clock::now();
    if (!changes.empty() && due == kNever) due = now + kLatency;
    if (due != kNever && now >= due) {
      due = kNever;
      deliver(changes);
    }
    if (tree->root_gone() && now >= retry_at) {
      retry_at = now + kRootRetry;
      // A folder made again at the same path is watched again and scanned afresh.
      if (tree->start()) {
        log_fmt("File events: watching {} again", tree->root());
        changes.rescan();
        if (due == kNever) due = now + kLatency;
      }
    }
  }
}

FolderWatch::FolderWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

FolderWatch::~FolderWatch() {
  state_->stopped.store(true);
  std::uint64_t one = 1;
  while (::write(state_->stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (!state_->thread.joinable()) return;
  // Dropped from its own callback: the thread ends by itself and keeps the state alive.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

std::expected<std::unique_ptr<FolderWatch>, std::string> watch_folder(const std::string& path,
                                                                      FolderCallback callback) {
  if (!is_folder(path)) return std::unexpected("the folder does not exist");
  auto state = std::make_shared<FolderWatch::State>();
  state->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify) return std::unexpected("inotify: " + errno_text(errno));
  state->stop.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->stop) return std::unexpected("eventfd: " + errno_text(errno));
  state->tree = std::make_unique<WatchTree>(state->inotify.get(), path);
  if (auto started = state->tree->start(); !started) return std::unexpected(started.error());
  state->callback = std::move(callback);
  try {
    state->thread = std::thread([state] { state->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the watch thread: ") + error.what());
  }
  return std::make_unique<FolderWatch>(std::move(state));
}

std::expected<std::unique_ptr<FolderEventStream>, std::string> InotifyFolderEvents::watch(
    const std::string& folder, FolderEventCallback callback) {
  auto watch = watch_folder(folder, std::move(callback));
  if (!watch) return std::unexpected(watch.error());
  return std::unique_ptr<FolderEventStream>(std::move(*watch));
}

}  // namespace veldrune
