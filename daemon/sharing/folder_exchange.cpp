#include "daemon/sharing/folder_exchange.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "core/files.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/wire.hpp"
#include "core/safe_path.hpp"
#include "core/sync/folder_paths.hpp"
#include "core/sync/folder_scan.hpp"
#include "core/sync/recovered_files.hpp"
#include "core/sync/sync_rules.hpp"
#include "daemon/crash.hpp"
#include "daemon/sharing/file_bytes.hpp"
#include "daemon/task_threads.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kLargeFile = 8 << 20;
constexpr std::size_t kProgressEvery = 25;
constexpr auto kWaitingRetry = 2s;
constexpr auto kGetLimit = 30s;
constexpr std::string_view kFileChanged = "file changed, try again";
constexpr std::string_view kNoLongerSynced = "this folder is no longer synced";

struct EntryResult {
  enum Kind { done, failed, fatal, waiting } kind = done;
  std::string error;
  bool applied = false;
};

EntryResult applied() { return {EntryResult::done, "", true}; }
EntryResult unchanged() { return {}; }
EntryResult failed(std::string error) { return {EntryResult::failed, std::move(error)}; }
EntryResult fatal(std::string error) { return {EntryResult::fatal, std::move(error)}; }

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> parent_parts(const std::string& path) {
  const std::string parent = parent_of(path);
  return parent.empty() ? std::vector<std::string>{} : split_path(parent);
}

std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

timespec timespec_of(std::int64_t ns) {
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --sec;
  }
  return {static_cast<time_t>(sec), static_cast<long>(rest)};
}

// Narrows a received file's permission bits to the sender's: never wider than the sender had
// them, never more than a new file gets here, never execute. 0 (a computer that does not send
// them) keeps what a new file gets.
std::expected<void, std::string> keep_sender_mode(int fd, std::int32_t sender) {
  if (sender <= 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_text(errno));
  const mode_t now = st.st_mode & 0777;
  const mode_t kept = now & static_cast<mode_t>(sender) & 0666;
  if (kept == now) return {};
  if (::fchmod(fd, kept) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// The failures of one exchange, for its one summary line.
struct FailureNotes {
  static constexpr std::size_t kNamed = 3;
  std::size_t count = 0;
  std::vector<std::string> first;  // "path: error" of the first few

  void add(const std::string& path, const std::string& error) {
    ++count;
    if (first.size() < kNamed) first.push_back(fmt::format("{}: {}", path, error));
  }
  std::string line(const std::string& label, const std::string& computer) const {
    return fmt::format("[Sync] [{}] {} item(s) from {} could not be synced: {}{}", label, count,
                       computer, fmt::join(first, "; "), count > first.size() ? "; ..." : "");
  }
};

// One exchange with one computer for one folder.
//
// The files come through one session, asked for a few dozen ahead ("get" after "get", each
// answered in turn), so the round trips overlap with the copying; the answers are read and
// put in place in the order of the work list. A file is received into a temporary file in
// the deepest folder of its path that already exists, and the folders it needs are made only
// once it has arrived.
class Exchange {
 public:
  Exchange(std::shared_ptr<FolderSync> service, std::shared_ptr<RunningFolder> folder,
           FolderPeerAddress peer)
      : service_(std::move(service)), folder_(std::move(folder)), peer_(std::move(peer)) {}

  // Up to date (empty error, not waiting), waiting, or a problem with its text.
  struct Outcome {
    bool waiting = false;
    std::optional<std::string> problem;
  };

  Outcome run() {
    if (!service_->options.open_session) return {false, "no session"};
    auto session = service_->options.open_session(peer_, "Tools");
    if (!session) return {false, session.error()};
    remote_.emplace(std::move(*session));
    {
      ServiceMessage request = ServiceMessage::create("index");
      request.f = folder_->folder.id;
      auto reply = remote_->request(request, 60s);
      if (!reply) return {false, reply.error().text};
      if (reply->files) remote_index_ = std::move(*reply->files);
    }

    std::map<std::string, IndexEntry> local;
    {
      std::lock_guard lock(folder_->index_lock);
      local = folder_->index.files;
    }
    adopt_bases(remote_index_, local);
    work_ = work_list(remote_index_, local);
    local.clear();
    if (work_.empty()) {
      save_index();
      return {};
    }

    Outcome outcome;
    std::size_t changes = 0;
    std::optional<std::string> first_error;
    FailureNotes failures;
    for (std::size_t i = 0; i < work_.size(); ++i) {
      if (stopped()) break;
      const auto& [path, entry] = item(i);
      if (work_.size() != 1 && (i % kProgressEvery == 0 || entry.s > kLargeFile)) {
        set_status(fmt::format("Syncing with {} ({} of {})", peer_.name, i + 1, work_.size()));
      }
      ask_ahead(i);
      EntryResult result = apply(i);
      if (result.applied) ++changes;
      if (result.kind == EntryResult::waiting) outcome.waiting = true;
      if (result.kind == EntryResult::failed || result.kind == EntryResult::fatal) {
        failures.add(path, result.error);
        if (!first_error) first_error = fmt::format("{}: {}", path, result.error);
        if (result.kind == EntryResult::fatal) break;
      }
    }
    save_index();
    if (changes > 0) {
      service_->changed();
      service_->log(
          fmt::format("[Sync] [{}] applied {} change(s) from {}", label(), changes, peer_.name));
    }
    if (failures.count > 0) service_->log(failures.line(label(), peer_.name));
    outcome.problem = first_error;
    return outcome;
  }

 private:
  // Requests of "get" that may be under way at once; each is a short frame, so this many never
  // fill the other side's buffers while it sends the bytes answering the one before.
  static constexpr std::size_t kAskAhead = 32;

  const std::string& label() const { return folder_->folder.label; }
  const std::string& node_id() const { return folder_->context.node_id; }
  const std::pair<std::string, IndexEntry>& item(std::size_t i) const {
    return remote_index_[work_[i]];
  }

  bool stopped() {
    if (service_->stopping.load()) return true;
    std::lock_guard lock(folder_->index_lock);
    return folder_->index.stopped;
  }

  void save_index() {
    std::lock_guard lock(folder_->index_lock);
    save_folder_index(folder_->index, folder_->place);
  }

  void set_status(std::string text) {
    {
      std::lock_guard lock(service_->mutex);
      service_->status[folder_->folder.id] = std::move(text);
    }
    service_->state_changed();
  }

  // The same file on both sides with a base only the other knows: take the base, so a later
  // edit on either side is seen to descend from it.
  void adopt_bases(const std::vector<std::pair<std::string, IndexEntry>>& remote,
                   const std::map<std::string, IndexEntry>& local) {
    for (const auto& [path, entry] : remote) {
      auto it = local.find(path);
      if (it == local.end() || !adopt_peer_base(it->second, entry)) continue;
      std::lock_guard lock(folder_->index_lock);
      if (folder_->index.stopped) return;
      auto current = folder_->index.files.find(path);
      if (current == folder_->index.files.end() || !adopt_peer_base(current->second, entry)) {
        continue;
      }
      current->second.b = entry.b;
      folder_->index.bump_gen();
    }
  }

  // A file entry that is asked for: one whose announced size may be received.
  static bool fetched(const IndexEntry& entry) {
    return !entry.d && !entry.dir && entry.s >= 0 && entry.s <= kMaxSyncedFileSize;
  }

  // Sends "get" for the files from position `from` on, until kAskAhead are under way.
  void ask_ahead(std::size_t from) {
    next_ask_ = std::max(next_ask_, from);
    while (asked_.size() < kAskAhead && next_ask_ < work_.size() && !ask_failed_) {
      const std::size_t i = next_ask_++;
      const auto& [path, entry] = item(i);
      if (!fetched(entry)) continue;
      ServiceMessage request = ServiceMessage::create("get");
      request.f = folder_->folder.id;
      request.p = path;
      if (auto posted = remote_->post(request); !posted) {
        ask_failed_ = posted.error().text;
        return;
      }
      asked_.push_back(i);
    }
  }

  // The root for a write, under the index lock: the folder's root as opened before, while the
  // path still leads to it and it is the synced folder.
  std::expected<int, std::string> writable_root() {
    const FolderIndex& index = folder_->index;
    if (index.stopped) return std::unexpected(std::string(kNoLongerSynced));
    struct stat now {};
    const bool same = root_ && ::stat(folder_->folder.path.c_str(), &now) == 0 &&
                      same_inode(now, root_status_) &&
                      (!index.root_known || index.root == static_cast<std::uint64_t>(now.st_ino));
    if (same) return root_.get();
    auto opened = open_synced_root(folder_->folder.path, index);
    if (!opened) return std::unexpected(opened.error());
    if (::fstat(opened->get(), &root_status_) != 0) return std::unexpected(errno_text(errno));
    root_ = std::move(*opened);
    return root_.get();
  }

  EntryResult apply(std::size_t i) {
    const auto& [path, entry] = item(i);
    if (entry.d) return apply_deletion(path, entry);
    if (entry.dir) return apply_folder(path, entry);
    // Refused before asking, so the session goes on with the next entry.
    if (!fetched(entry)) return failed("bad file size");
    if (asked_.empty() || asked_.front() != i) {
      return fatal(ask_failed_.value_or("the request could not be sent"));
    }
    asked_.pop_front();
    return apply_file(path, entry);
  }

  // Under the index lock: the root, what is on disk at the path, and whether the peer's entry
  // still wins once the local entry is brought up to date with the disk.
  struct Decision {
    int root = -1;
    DiskState disk;
    bool applies = false;
  };
  std::expected<Decision, std::string> decide(const std::string& path, const IndexEntry& entry) {
    auto root = writable_root();
    if (!root) return std::unexpected(root.error());
    if (auto refused = check_under_root(*root, path)) return std::unexpected(*refused);
    Decision decision{*root, disk_state(*root, path), false};
    decision.applies =
        should_apply(refresh_entry(folder_->index, path, decision.disk, node_id()), entry);
    return decision;
  }

  EntryResult apply_deletion(const std::string& path, const IndexEntry& entry) {
    std::lock_guard lock(folder_->index_lock);
    auto decision = decide(path, entry);
    if (!decision) return failed(decision.error());
    if (!decision->applies) return unchanged();
    const DiskState::Kind kind = decision->disk.kind;
    if (kind == DiskState::file || kind == DiskState::folder) {
      auto parent = open_folder_below(decision->root, parent_parts(path));
      if (!parent) return failed(errno_text(parent.error()));
      const std::string leaf = leaf_of(path);
      if (kind == DiskState::file) {
        auto kept = recover_file(recovery(), parent->get(), leaf, path);
        if (!kept) return failed(kept.error());
      } else if (!remove_litter_folder(parent->get(), leaf)) {
        return unchanged();  // the folder holds someone's files: it stays
      }
    }
    folder_->index.record(path, entry);
    return applied();
  }

  // Removes a folder that holds nothing but files with ignored names.
  static bool remove_litter_folder(int parent, const std::string& name) {
    auto folder = open_child_folder(parent, name);
    if (!folder) return false;
    auto names = list_folder(folder->get());
    if (!names) return false;
    for (const std::string& item : *names) {
      auto st = child_status(folder->get(), item);
      if (!st || !is_file_status(*st) || !is_ignored_name(item)) return false;
    }
    for (const std::string& item : *names) {
      if (::unlinkat(folder->get(), item.c_str(), 0) != 0) return false;
    }
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
  }

  EntryResult apply_folder(const std::string& path, const IndexEntry& entry) {
    std::lock_guard lock(folder_->index_lock);
    auto decision = decide(path, entry);
    if (!decision) return failed(decision.error());
    // A local file of that name stays.
    if (!decision->applies || decision->disk.kind == DiskState::file) return unchanged();
    auto made = ensure_folder_path(decision->root, split_path(path));
    if (!made) return failed(made.error());
    folder_->index.record(path, entry);
    return applied();
  }

  RecoveryPlace recovery() const {
    const auto& clock = folder_->context.local_clock;
    return {folder_->context.recovered_dir, label(), clock ? clock() : local_now_ticks()};
  }

  // A temporary file being received. Its name is known to the scan as one in use until the
  // file is placed or removed.
  struct Landing {
    std::shared_ptr<RunningFolder> owner;
    UniqueFd folder;  // the deepest existing folder of the target's path
    UniqueFd file;
    std::string name;
    bool placed = false;
    Landing() = default;
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;
    ~Landing() {
      if (!placed && folder) ::unlinkat(folder.get(), name.c_str(), 0);
      std::lock_guard lock(owner->index_lock);
      owner->index.receiving.erase(name);
    }
  };

  // Makes the temporary file for `path` in the deepest folder of the path that exists.
  std::expected<std::unique_ptr<Landing>, std::string> prepare_landing(const std::string& path) {
    std::lock_guard lock(folder_->index_lock);
    auto root = writable_root();
    if (!root) return std::unexpected(root.error());
    const std::vector<std::string> parents = parent_parts(path);
    auto nearest = open_nearest_folder(*root, parents);
    if (!nearest) return std::unexpected(nearest.error());
    if (nearest->depth == parents.size()) {
      if (auto in_way = in_the_way_of_a_file(leaf_state(nearest->folder.get(), leaf_of(path)))) {
        return std::unexpected(*in_way);
      }
    }
    const std::string name = temp_file_name();
    auto file = create_child_file(nearest->folder.get(), name, 0666);
    if (!file) return std::unexpected(errno_text(file.error()));
    folder_->index.receiving.insert(name);
    auto landing = std::make_unique<Landing>();
    landing->owner = folder_;
    landing->folder = std::move(nearest->folder);
    landing->file = std::move(*file);
    landing->name = name;
    return landing;
  }

  // What keeps a file from being placed where `disk` is: a link, or a folder of that name.
  static std::optional<std::string> in_the_way_of_a_file(const DiskState& disk) {
    if (disk.kind == DiskState::unknown) return "unsafe path";
    if (disk.kind == DiskState::folder) return "a folder with that name is in the way";
    return std::nullopt;
  }

  // Reads and drops `size` bytes of an answer that has nowhere to go; false when the session
  // broke on the way.
  bool drop_bytes(std::int64_t size) {
    if (buffer_.empty()) buffer_.resize(kFilePiece);
    for (auto left = static_cast<std::uint64_t>(size); left > 0;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      auto got = remote_->read_raw({buffer_.data(), want});
      if (!got || *got == 0) return false;
      left -= *got;
    }
    return true;
  }

  // Reads exactly `size` bytes of the answer into the landing file. A local write failure
  // keeps reading (and drops the rest) so the session stays usable; it is then the entry's
  // error. Only the session ending or failing is fatal.
  EntryResult receive_bytes(const std::string& path, Landing& landing, std::int64_t size) {
    if (buffer_.empty()) buffer_.resize(kFilePiece);
    auto read = [this](std::span<std::uint8_t> out) { return remote_->read_raw(out); };
    auto received = receive_file_bytes(read, landing.file.get(), static_cast<std::uint64_t>(size),
                                       buffer_, AfterWriteFailure::drain);
    if (received.broken) return fatal(fmt::format("transfer of {} stopped", path));
    if (received.write_error != 0) return failed(errno_text(received.write_error));
    return {};
  }

  EntryResult apply_file(const std::string& path, const IndexEntry& entry) {
    auto reply = remote_->reply(kGetLimit);
    if (!reply) {
      if (!reply.error().refused) return fatal(reply.error().text);
      if (reply.error().text == kFileChanged) return {EntryResult::waiting, "", false};
      return failed(reply.error().text);
    }
    if (reply->t != "file") return failed("unexpected reply");
    if (reply->size < 0 || reply->size > kMaxSyncedFileSize) return fatal("bad file size");
    IndexEntry incoming{entry.o, reply->size, reply->mtime, entry.b, false, false};
    auto landing = prepare_landing(path);
    if (!landing) {
      if (!drop_bytes(reply->size)) return fatal(fmt::format("transfer of {} stopped", path));
      return failed(landing.error());
    }
    // Before any byte is written: a file only its owner could read there stays so here.
    if (auto kept = keep_sender_mode((*landing)->file.get(), reply->mode); !kept) {
      if (!drop_bytes(reply->size)) return fatal(fmt::format("transfer of {} stopped", path));
      return failed(kept.error());
    }
    if (EntryResult received = receive_bytes(path, **landing, reply->size);
        received.kind != EntryResult::done) {
      return received;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, timespec_of(incoming.m)};
    ::futimens((*landing)->file.get(), times);
    return place(path, **landing, incoming);
  }

  // Whether the live local file `leaf` holds exactly the bytes received.
  static bool same_as_received(int parent, const std::string& leaf, int received) {
    auto local = open_child_file(parent, leaf);
    return local && same_file_bytes(local->get(), received);
  }

  // Puts a received file at its path, deciding again against what is there now.
  EntryResult place(const std::string& path, Landing& landing, IndexEntry incoming) {
    std::lock_guard lock(folder_->index_lock);
    auto root = writable_root();
    if (!root) return failed(root.error());
    const std::vector<std::string> parents = parent_parts(path);
    auto nearest = open_nearest_folder(*root, parents);
    if (!nearest) return failed(nearest.error());
    const std::string leaf = leaf_of(path);
    const bool parent_there = nearest->depth == parents.size();
    const DiskState disk =
        parent_there ? leaf_state(nearest->folder.get(), leaf) : DiskState{DiskState::nothing};
    if (auto in_way = in_the_way_of_a_file(disk)) return failed(*in_way);
    const auto local = refresh_entry(folder_->index, path, disk, node_id());
    if (!should_apply(local, incoming)) return unchanged();
    // The folders of the path are made now that there is a file to put in them.
    UniqueFd parent = std::move(nearest->folder);
    if (!parent_there) {
      const std::vector<std::string> missing(
          parents.begin() + static_cast<std::ptrdiff_t>(nearest->depth), parents.end());
      auto made = ensure_folder_path(parent.get(), missing);
      if (!made) return failed(made.error());
      parent = std::move(*made);
    }
    if (disk.kind == DiskState::file && local &&
        keep_before_replacing(*local, incoming, node_id()) &&
        !same_as_received(parent.get(), leaf, landing.file.get())) {
      auto kept = recover_file(recovery(), parent.get(), leaf, path);
      if (!kept) {
        service_->log(fmt::format("[{}] keeping {} failed: {}", label(), path, kept.error()));
        return failed(kept.error());
      }
    }
    // A file system that ignores case gives another spelling for the name: keep that item.
    if (disk.kind == DiskState::nothing) {
      if (auto variant = case_variant_in(parent.get(), leaf)) {
        auto kept = recover_file(recovery(), parent.get(), *variant, path);
        if (!kept) return failed(kept.error());
      }
    }
    if (::renameat(landing.folder.get(), landing.name.c_str(), parent.get(), leaf.c_str()) != 0) {
      return failed(errno_text(errno));
    }
    landing.placed = true;
    struct stat st {};
    std::optional<DiskStamp> stamp;
    if (::fstat(landing.file.get(), &st) == 0) stamp = disk_stamp(st);
    if (stamp) incoming.s = stamp->size;
    folder_->index.record(path, std::move(incoming), stamp);
    return applied();
  }

  std::shared_ptr<FolderSync> service_;
  std::shared_ptr<RunningFolder> folder_;
  FolderPeerAddress peer_;
  std::optional<ServiceRemote> remote_;
  std::vector<std::pair<std::string, IndexEntry>> remote_index_;
  std::vector<std::size_t> work_;
  std::deque<std::size_t> asked_;  // positions in work_ whose "get" went out, in order
  std::size_t next_ask_ = 0;
  std::optional<std::string> ask_failed_;
  UniqueFd root_;
  struct stat root_status_ {};
  std::vector<std::uint8_t> buffer_;
};

bool before_deadline(const std::optional<SteadyTime>& deadline) {
  return deadline && SteadyClock::now() < *deadline;
}

void retry_later(const std::shared_ptr<FolderSync>& service, std::string key,
                 std::chrono::seconds delay) {
  std::weak_ptr<FolderSync> weak = service;
  spawn_detached([weak, key = std::move(key), delay] {
    auto strong = weak.lock();
    if (!strong) return;
    {
      std::unique_lock lock(strong->inner_lock);
      if (strong->inner_wake.wait_for(lock, delay, [&] { return strong->inner_stop; })) return;
    }
    if (!strong->stopping.load()) start_peer_exchanges(strong, key);
  });
}

void record_outcome(const std::shared_ptr<FolderSync>& service, const ExchangeWork& work,
                    const RunningFolder& folder, const FolderPeerAddress& peer,
                    const Exchange::Outcome& outcome) {
  std::optional<std::chrono::seconds> retry;
  {
    std::lock_guard lock(service->mutex);
    auto it = service->peers.find(work.peer_key);
    if (it == service->peers.end()) return;
    FolderPeer& entry = it->second;
    const std::string& id = work.folder_id;
    if (outcome.problem) {
      ++entry.failures;
      retry = retry_delay(entry.failures);
      entry.exchange_retry_at = SteadyClock::now() + *retry;
      service->status[id] = fmt::format("Problem syncing with {}: {}", peer.name, *outcome.problem);
      service->log(fmt::format("[Sync] [{}] with {} failed: {} (retry in {} s)",
                               folder.folder.label, peer.name, *outcome.problem, retry->count()));
    } else if (outcome.waiting) {
      retry = std::chrono::duration_cast<std::chrono::seconds>(kWaitingRetry);
      service->status[id] = fmt::format("Waiting for {}", peer.name);
    } else {
      entry.failures = 0;
      entry.exchange_retry_at.reset();
      entry.exchanged[id] = work.gen;
      service->status[id] = "Up to date";
    }
  }
  if (retry) retry_later(service, work.peer_key, *retry);
  service->state_changed();
}

void run_folder_sync(const std::string& key, const std::shared_ptr<FolderSync>& service) {
  for (;;) {
    ExchangeWork work;
    {
      std::lock_guard lock(service->work_lock);
      auto it = service->queued.find(key);
      if (it == service->queued.end()) {
        service->exchanging.erase(key);
        service->work_done.notify_all();
        return;
      }
      work = std::move(it->second);
      service->queued.erase(it);
    }
    std::shared_ptr<RunningFolder> folder;
    std::optional<FolderPeerAddress> peer;
    {
      std::lock_guard lock(service->mutex);
      if (auto f = service->running.find(work.folder_id); f != service->running.end()) {
        folder = f->second;
      }
      // Work queued before an exchange with the computer failed waits for its retry.
      if (auto p = service->peers.find(work.peer_key);
          p != service->peers.end() && !before_deadline(p->second.exchange_retry_at)) {
        peer = p->second.address;
      }
    }
    if (!folder || !peer || service->stopping.load()) continue;
    Exchange exchange(service, folder, *peer);
    const Exchange::Outcome outcome = exchange.run();
    record_outcome(service, work, *folder, *peer, outcome);
  }
}

}  // namespace

void start_peer_exchanges(const std::shared_ptr<FolderSync>& service, std::string_view node_id) {
  if (service->stopping.load()) return;
  const std::string key = peer_key(node_id);
  std::vector<ExchangeWork> due;
  {
    std::lock_guard lock(service->mutex);
    auto it = service->peers.find(key);
    if (it == service->peers.end() || !it->second.offered) return;
    const FolderPeer& peer = it->second;
    if (before_deadline(peer.exchange_retry_at)) return;
    for (const OfferedFolder& offer : *peer.offered) {
      if (!service->running.contains(offer.id)) continue;
      auto synced = peer.exchanged.find(offer.id);
      if (synced != peer.exchanged.end() && synced->second == offer.gen) continue;
      due.push_back({key, offer.id, offer.gen});
    }
  }
  for (ExchangeWork& work : due) {
    const std::string exchange_key = fmt::format("{}|{}", key, work.folder_id);
    bool start;
    {
      std::lock_guard lock(service->work_lock);
      service->queued[exchange_key] = std::move(work);
      start = service->exchanging.insert(exchange_key).second;
    }
    if (start) {
      spawn_detached([exchange_key, service] { run_folder_sync(exchange_key, service); });
    }
  }
}

}  // namespace veldrune
