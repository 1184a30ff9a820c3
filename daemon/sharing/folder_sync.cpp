#include "daemon/sharing/folder_sync.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/wire.hpp"
#include "core/safe_path.hpp"
#include "core/sync/folder_paths.hpp"
#include "core/sync/folder_scan.hpp"
#include "core/sync/recovered_files.hpp"
#include "core/sync/share_text.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "daemon/crash.hpp"
#include "daemon/sharing/file_bytes.hpp"
#include "daemon/sharing/folder_exchange.hpp"
#include "daemon/task_threads.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kMaxOffers = 256;
// The largest folder list read from another computer: 256 offers with long names and paths.
constexpr std::uint32_t kFolderListReplyLimit = 1u << 20;
// Lines about computers whose folder lists could not be read, per minute: a refusal repeats
// every 10 s for as long as the other side says no.
constexpr std::uint32_t kFolderListLinesPerMinute = 6;
constexpr std::size_t kMaxFolderId = 64;
constexpr auto kQuietWait = 400ms;
// A list read longer ago than this is read again on the next heartbeat.
constexpr auto kFolderContactAge = 60s;
// How long the service waits at its stop for exchanges that are still running.
constexpr auto kExchangeDrain = 2s;

// Every 60 s (measured from the start of each wait) the copies older than 30 days go.
void pruner_loop(FolderSync* service) {
  install_thread_signal_stack();
  std::unique_lock lock(service->inner_lock);
  for (;;) {
    const auto until = SteadyClock::now() + service->options.prune_interval;
    if (service->inner_wake.wait_until(lock, until, [service] { return service->inner_stop; })) {
      return;
    }
    lock.unlock();
    const Ticks now =
        service->options.local_clock ? service->options.local_clock() : local_now_ticks();
    std::size_t removed = prune_recovered_files(service->options.recovered_dir, now);
    if (removed > 0) {
      service->log(fmt::format("[Sync] Removed {} recovered file(s) older than 30 days.", removed));
    }
    lock.lock();
  }
}

// The event stream's callback: changes move the quiet deadline, a lost stream asks for a
// full scan at once. Events of files being received are ours and cause no scan.
void on_folder_event(RunningFolder& folder, const std::string& path) {
  if (folder.first_change.exchange(false)) {
    folder.log(fmt::format("[{}] first change noticed: {}", folder.folder.label, path));
  }
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view name =
      cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
  if (name.starts_with(kTempPrefix)) return;
  WakeState& wake = *folder.wake;
  {
    std::lock_guard lock(wake.lock);
    if (path.empty()) {
      wake.immediate = SteadyClock::now();
    } else {
      wake.quiet = SteadyClock::now() + kQuietWait;
    }
  }
  wake.wake.notify_all();
}

void start_event_stream(RunningFolder& folder) {
  if (!folder.context.events) return;
  {
    std::lock_guard lock(folder.wake->lock);
    if (folder.wake->stopped) return;
  }
  std::lock_guard lock(folder.stream_lock);
  if (folder.stream) return;
  folder.first_change.store(true);
  // The stream lives inside the folder and ends before it, so a plain pointer is safe.
  auto stream = folder.context.events->watch(
      folder.folder.path,
      [state = &folder](const std::string& path) { on_folder_event(*state, path); });
  if (!stream) {
    folder.log(fmt::format("[{}] watcher unavailable: {}", folder.folder.label, stream.error()));
    return;
  }
  folder.stream = std::move(*stream);
  folder.log(fmt::format("[{}] watching for changes", folder.folder.label));
}

void folder_watch_loop(std::weak_ptr<RunningFolder> weak, std::shared_ptr<WakeState> wake,
                       std::chrono::milliseconds interval) {
  install_thread_signal_stack();
  if (auto folder = weak.lock()) watch_folder(*folder);
  auto next_rescan = SteadyClock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(wake->lock);
      for (;;) {
        if (wake->stopped) return;
        auto earliest = next_rescan;
        if (wake->immediate) earliest = std::min(earliest, *wake->immediate);
        if (wake->quiet) earliest = std::min(earliest, *wake->quiet);
        if (SteadyClock::now() >= earliest) break;
        wake->wake.wait_until(lock, earliest);
      }
      const auto now = SteadyClock::now();
      if (wake->immediate && now >= *wake->immediate) wake->immediate.reset();
      if (wake->quiet && now >= *wake->quiet) wake->quiet.reset();
    }
    next_rescan = SteadyClock::now() + interval;
    auto folder = weak.lock();
    if (!folder) return;
    watch_folder(*folder);
  }
}

bool valid_offer_id(const std::string& id) {
  return !is_blank(id) && utf16_len(id) <= kMaxFolderId && is_ascii_alnum(id);
}

// What another computer's list may hold: at most 256 offers with sound ids, names and paths.
std::vector<OfferedFolder> clean_offers(const std::vector<OfferedFolder>& offers) {
  std::vector<OfferedFolder> kept;
  for (const OfferedFolder& offer : offers) {
    if (kept.size() == kMaxOffers) break;
    if (!valid_offer_id(offer.id)) continue;
    OfferedFolder clean = offer;
    clean.label = default_share_name(truncate_utf16(offer.label, 120));
    if (!is_safe_relative_path(clean.rel)) clean.rel.clear();
    kept.push_back(std::move(clean));
  }
  return kept;
}

IoResult<> answer_folders(ServiceConnection& session, const std::weak_ptr<FolderSync>& weak) {
  ServiceMessage reply = ServiceMessage::create("folders");
  auto service = weak.lock();
  reply.folders = service && !service->stopping.load() ? folder_list_snapshot(*service)
                                                       : std::vector<OfferedFolder>{};
  return session.send(reply);
}

IoResult<> answer_index(ServiceConnection& session, const ServiceMessage& request,
                        const std::weak_ptr<FolderSync>& weak) {
  auto service = weak.lock();
  auto folder = service ? find_folder(*service, request.f.value_or("")) : nullptr;
  if (!folder) return session.send(ServiceMessage::error("unknown folder"));
  session.set_timeouts(60s);
  std::vector<std::pair<std::string, IndexEntry>> files;
  {
    std::lock_guard lock(folder->index_lock);
    files.assign(folder->index.files.begin(), folder->index.files.end());
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return path_order(a.first, b.first); });
  ServiceMessage reply = ServiceMessage::create("index");
  reply.files = std::move(files);
  return session.send(reply);
}

// Opens the indexed file for sending, walking from the folder's root without following a
// link; none when it is not (or no longer) a regular file inside the synced folder.
std::optional<UniqueFd> open_indexed_file(const RunningFolder& folder, const FolderIndex& index,
                                          const std::string& path) {
  auto root = open_synced_root(folder.folder.path, index);
  if (!root) return std::nullopt;
  std::vector<std::string> parts = split_path(path);
  const std::string leaf = parts.back();
  parts.pop_back();
  auto parent = open_folder_below(root->get(), parts);
  if (!parent) return std::nullopt;
  auto file = open_child_file(parent->get(), leaf);
  if (!file) return std::nullopt;
  return std::move(*file);
}

IoResult<> answer_get(ServiceConnection& session, const ServiceMessage& request,
                      const std::weak_ptr<FolderSync>& weak) {
  auto service = weak.lock();
  auto folder = service ? find_folder(*service, request.f.value_or("")) : nullptr;
  const std::string path = request.p.value_or("");
  if (!folder || !is_syncable_path(path, false)) {
    return session.send(ServiceMessage::error("unknown file"));
  }
  std::optional<IndexEntry> entry;
  std::optional<UniqueFd> file;
  bool indexed_as_is = false;
  struct stat st {};
  {
    std::lock_guard lock(folder->index_lock);
    if (auto it = folder->index.files.find(path); it != folder->index.files.end()) {
      entry = it->second;
    }
    if (entry && !entry->d && !entry->dir) {
      file = open_indexed_file(*folder, folder->index, path);
      if (file && ::fstat(file->get(), &st) != 0) {
        return std::unexpected(IoError::from_errno(errno));
      }
      indexed_as_is = file && folder->index.unchanged_on_disk(path, disk_stamp(st));
    }
  }
  if (!entry || entry->d || entry->dir) return session.send(ServiceMessage::error("no such file"));
  if (!file) return session.send(ServiceMessage::error("cannot read file"));
  // Changed since it was indexed: the version the index names is not what would be sent.
  if (!indexed_as_is) {
    wake_folder_scan(*folder->wake, SteadyClock::now());
    return session.send(ServiceMessage::error("file changed, try again"));
  }
  ServiceMessage reply = ServiceMessage::create("file");
  reply.size = st.st_size;
  reply.mtime = entry->m;
  reply.origin = entry->o;
  reply.mode = static_cast<std::int32_t>(st.st_mode & 0777);
  if (auto sent = session.send(reply); !sent) return sent;
  session.set_timeouts(30s);
  auto write = [&session](std::span<const std::uint8_t> bytes) { return session.write_raw(bytes); };
  if (auto sent = send_file_bytes(file->get(), static_cast<std::uint64_t>(st.st_size), write,
                                  "file shrank while being sent");
      !sent) {
    return sent;
  }
  return session.flush();
}

}  // namespace

void wake_folder_scan(WakeState& wake, SteadyTime when) {
  {
    std::lock_guard lock(wake.lock);
    if (wake.stopped) return;
    wake.immediate = wake.immediate ? std::min(*wake.immediate, when) : when;
  }
  wake.wake.notify_all();
}

RunningFolder::RunningFolder(SyncFolder f, FolderContext c)
    : folder(std::move(f)),
      context(std::move(c)),
      place{context.sync_dir, folder.id, folder.label, context.log},
      index(load_folder_index(place)) {}

RunningFolder::~RunningFolder() {
  {
    std::lock_guard lock(wake->lock);
    wake->stopped = true;
  }
  wake->wake.notify_all();
  stream.reset();
  join_or_detach(thread);
}

void watch_folder(RunningFolder& folder) {
  {
    std::lock_guard lock(folder.index_lock);
    if (folder.index.stopped) return;
  }
  std::error_code ec;
  if (!fs::is_directory(folder.folder.path, ec)) return;
  start_event_stream(folder);
  WatchPassInput input;
  input.path = folder.folder.path;
  input.node_id = folder.context.node_id;
  input.place = folder.place;
  WatchPassResult result;
  {
    std::lock_guard lock(folder.index_lock);
    result = watch_pass(folder.index, input);
  }
  if (result.changed && folder.context.on_change) spawn_detached(folder.context.on_change);
  if (result.again_after) wake_folder_scan(*folder.wake, SteadyClock::now() + *result.again_after);
}

FolderSync::~FolderSync() {
  {
    std::lock_guard lock(inner_lock);
    inner_stop = true;
  }
  inner_wake.notify_all();
  join_or_detach(housekeeping);
}

std::shared_ptr<FolderSync> new_folder_sync(FolderSyncOptions options) {
  std::error_code ec;
  fs::create_directories(options.sync_dir, ec);
  auto service = std::make_shared<FolderSync>(std::move(options));
  // The thread sees the raw pointer only: the destructor stops and joins it first.
  service->housekeeping = std::thread(pruner_loop, service.get());
  return service;
}

std::string peer_key(std::string_view node_id) { return to_upper_utf16(node_id); }

void start_folder_sync(FolderSync& service, const SyncFolder& folder) {
  std::weak_ptr<FolderSync> weak = service.weak_from_this();
  FolderContext context{service.options.node_id,
                        service.options.sync_dir,
                        service.options.recovered_dir,
                        service.options.log,
                        service.options.local_clock,
                        service.options.rescan_interval,
                        service.options.events,
                        [weak] {
                          if (auto strong = weak.lock()) strong->changed();
                        }};
  auto state = std::make_shared<RunningFolder>(folder, std::move(context));
  std::shared_ptr<RunningFolder> replaced;
  {
    std::lock_guard lock(service.mutex);
    auto& slot = service.running[folder.id];
    replaced = std::exchange(slot, state);
  }
  if (replaced) stop_folder_sync(*replaced);
  std::lock_guard lock(state->thread_lock);
  try {
    state->thread = std::thread([weak = std::weak_ptr<RunningFolder>(state), wake = state->wake,
                                 interval = state->context.rescan_interval, label = folder.label] {
      set_thread_name(fmt::format("Veldrune sync: {}", label));
      folder_watch_loop(weak, wake, interval);
    });
  } catch (const std::system_error&) {
    internal_error("spawn sync thread");
  }
}

void stop_folder_sync(RunningFolder& folder) {
  {
    std::lock_guard lock(folder.wake->lock);
    folder.wake->stopped = true;
  }
  folder.wake->wake.notify_all();
  std::unique_ptr<FolderEventStream> stream;
  {
    std::lock_guard lock(folder.stream_lock);
    stream = std::move(folder.stream);
  }
  stream.reset();
  std::thread thread;
  {
    std::lock_guard lock(folder.thread_lock);
    thread = std::move(folder.thread);
  }
  join_or_detach(thread);
  std::lock_guard lock(folder.index_lock);
  save_folder_index(folder.index, folder.place);
  folder.index.stopped = true;
}

void shutdown_folder_sync(FolderSync& service) {
  if (service.stopping.exchange(true)) return;
  {
    std::lock_guard lock(service.inner_lock);
    service.inner_stop = true;
  }
  service.inner_wake.notify_all();
  std::vector<std::shared_ptr<RunningFolder>> running;
  {
    std::lock_guard lock(service.mutex);
    for (const auto& [id, folder] : service.running) running.push_back(folder);
  }
  for (const auto& folder : running) stop_folder_sync(*folder);
  std::unique_lock lock(service.work_lock);
  service.work_done.wait_for(lock, kExchangeDrain, [&] { return service.exchanging.empty(); });
}

std::optional<std::string> add_synced_folder(FolderSync& service, const SyncFolder& folder) {
  {
    std::lock_guard lock(service.mutex);
    service.folders.push_back(folder);
    if (auto saved = save_folders_json(service.options.sync_dir, service.folders); !saved) {
      service.folders.pop_back();
      return fmt::format("Settings could not be saved: {}", saved.error());
    }
    for (auto& [key, peer] : service.peers) peer.exchanged.erase(folder.id);
  }
  start_folder_sync(service, folder);
  service.log(fmt::format("[Sync] Now syncing \"{}\" at {}", folder.label, folder.path));
  service.changed();
  std::vector<std::string> keys;
  {
    std::lock_guard lock(service.mutex);
    for (const auto& [key, peer] : service.peers) keys.push_back(key);
  }
  if (auto strong = service.weak_from_this().lock()) {
    for (const std::string& key : keys) start_peer_exchanges(strong, key);
  }
  return std::nullopt;
}

std::shared_ptr<RunningFolder> find_folder(FolderSync& service, const std::string& id) {
  std::lock_guard lock(service.mutex);
  auto it = service.running.find(id);
  return it == service.running.end() ? nullptr : it->second;
}

std::vector<OfferedFolder> folder_list_snapshot(FolderSync& service) {
  std::vector<OfferedFolder> out;
  {
    std::lock_guard lock(service.mutex);
    for (const auto& [id, folder] : service.running) {
      std::lock_guard index(folder->index_lock);
      out.push_back(
          {folder->folder.id, folder->folder.label, folder->folder.rel, folder->index.gen});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const OfferedFolder& a, const OfferedFolder& b) { return less_utf16(a.id, b.id); });
  return out;
}

std::string folders_generation(const std::vector<OfferedFolder>& folders) {
  if (folders.empty()) return "";
  std::vector<std::string> parts;
  for (const OfferedFolder& f : folders) parts.push_back(fmt::format("{}:{}", f.id, f.gen));
  auto digest = sha256(fmt::format("{}", fmt::join(parts, ",")));
  std::string hex;
  for (std::size_t i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::vector<HandlerRegistration> folder_sync_handlers(std::weak_ptr<FolderSync> service) {
  return {
      {"folders", kAccessTools,
       service_handler([service](ServiceConnection& s, const ServiceMessage&) {
         return answer_folders(s, service);
       })},
      {"index", kAccessTools,
       service_handler([service](ServiceConnection& s, const ServiceMessage& m) {
         return answer_index(s, m, service);
       })},
      {"get", kAccessTools,
       service_handler([service](ServiceConnection& s, const ServiceMessage& m) {
         return answer_get(s, m, service);
       })},
  };
}

std::chrono::seconds folder_reading_retry_delay(int failures) {
  constexpr std::chrono::seconds kFirst{10}, kLongest{300};
  std::chrono::seconds delay = kFirst;
  for (int n = 1; n < failures && delay < kLongest; ++n) delay *= 2;
  return std::min(delay, kLongest);
}

bool folder_reading_due(const FolderPeer& peer, const std::string& folders_gen, SteadyTime now) {
  if (peer.running || !peer.address) return false;
  const bool changed = !peer.gen_at_contact || *peer.gen_at_contact != folders_gen;
  const bool old = !peer.last_contact || now - *peer.last_contact > kFolderContactAge;
  if (!changed && !old) return false;
  if (peer.retry_at && now < *peer.retry_at) {
    const bool news = peer.gen_at_failure != folders_gen;
    if (!news || (peer.failed_at && now - *peer.failed_at < kFolderReadingFloor)) return false;
  }
  // The last exchange ended with a problem, and none has been up to date since.
  const bool exchanges_fail = peer.failures > 0;
  return !(exchanges_fail && !old && now - *peer.last_contact < kFolderReadingFloor);
}

namespace {

// One try at reading a computer's folder list.
std::expected<std::vector<OfferedFolder>, std::string> read_offers(const FolderSync& service,
                                                                   const FolderPeerAddress& peer) {
  if (!service.options.open_session) return std::unexpected("no session");
  auto session = service.options.open_session(peer, "Tools");
  if (!session) return std::unexpected(session.error());
  ServiceRemote remote(std::move(*session));
  remote.session().limit_frames(kFolderListReplyLimit);
  auto reply = remote.request(ServiceMessage::create("folders"), 15s);
  if (!reply) return std::unexpected(std::move(reply.error().text));
  return clean_offers(reply->folders.value_or(std::vector<OfferedFolder>{}));
}

// Waits unless the service stops meanwhile; false when it does.
bool pause_unless_stopping(FolderSync& service, std::chrono::milliseconds pause) {
  std::unique_lock lock(service.inner_lock);
  return !service.inner_wake.wait_for(lock, pause, [&] { return service.inner_stop; });
}

}  // namespace

void sync_engine_loop(FolderPeerAddress peer, std::string folders_gen,
                      std::shared_ptr<FolderSync> service) {
  // A computer whose link just came back may turn this one away until it has heard this one's
  // heartbeat again: a failed reading is tried again twice, shortly after, before it counts.
  auto offers = read_offers(*service, peer);
  for (auto pause : {500ms, 1000ms}) {
    if (offers || !pause_unless_stopping(*service, pause)) break;
    offers = read_offers(*service, peer);
  }
  if (!offers) {
    static LogLimiter lines(kFolderListLinesPerMinute);
    auto line = lines.admit(
        offers.error() == "not allowed"
            ? fmt::format("[Sync] {} does not allow folder sync with this computer", peer.name)
            : fmt::format("[Sync] Could not read folder list from {}: {}", peer.name,
                          offers.error()));
    if (line) service->log(*line);
  }
  bool read = false;
  {
    std::lock_guard lock(service->mutex);
    auto it = service->peers.find(peer_key(peer.node_id));
    if (it != service->peers.end()) {
      FolderPeer& entry = it->second;
      entry.running = false;
      if (offers) {
        entry.offered = std::move(*offers);
        entry.gen_at_contact = folders_gen;
        entry.last_contact = std::chrono::steady_clock::now();
        entry.failed_readings = 0;
        entry.retry_at.reset();
        entry.failed_at.reset();
        read = true;
      } else {
        if (offers.error() == "not allowed" && entry.offered) {
          for (const OfferedFolder& f : *entry.offered) {
            if (service->running.contains(f.id)) {
              service->status[f.id] =
                  fmt::format("{} does not allow folder sync with this computer", peer.name);
            }
          }
        }
        const auto now = std::chrono::steady_clock::now();
        entry.failed_at = now;
        entry.retry_at = now + folder_reading_retry_delay(++entry.failed_readings);
        entry.gen_at_failure = folders_gen;
      }
    }
  }
  if (read) {
    service->changed();
    start_peer_exchanges(service, peer.node_id);
  }
}

}  // namespace veldrune
