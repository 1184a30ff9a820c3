#include "daemon/sharing/folder_sync.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/peer_client.hpp"
#include "core/sync/share_text.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/wire.hpp"
#include "daemon/crash.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kHousekeepingInterval = 6h;
constexpr auto kRecoveredKeep = std::chrono::hours(24 * 30);
constexpr std::size_t kMaxOffers = 256;
// The largest folder list read from another computer: 256 offers with long names and paths.
constexpr std::uint32_t kFolderListReplyLimit = 1u << 20;
// Lines about computers whose folder lists could not be read, per minute: a refusal repeats
// every 10 s for as long as the other side says no.
constexpr std::uint32_t kFolderListLinesPerMinute = 6;
constexpr std::size_t kMaxFolderId = 64;

void housekeeping_loop(FolderSync* service) {
  set_thread_name("Veldrune sync housekeeping");
  install_thread_signal_stack();
  std::unique_lock lock(service->inner_lock);
  while (!service->inner_stop) {
    lock.unlock();
    std::size_t removed = remove_old_recovered_files(service->options.recovered_dir,
                                                     fs::file_time_type::clock::now());
    if (removed > 0) {
      service->log(fmt::format("[Sync] Removed {} recovered file(s) older than 30 days.", removed));
    }
    lock.lock();
    service->inner_wake.wait_for(lock, kHousekeepingInterval,
                                 [service] { return service->inner_stop; });
  }
}

void folder_loop(std::shared_ptr<RunningFolder> folder) {
  set_thread_name(fmt::format("Veldrune sync: {}", folder->folder.label));
  install_thread_signal_stack();
  std::unique_lock lock(folder->wake_lock);
  folder->wake.wait(lock, [&] { return folder->stop; });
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
    files.assign(folder->files.begin(), folder->files.end());
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return less_utf16(a.first, b.first); });
  ServiceMessage reply = ServiceMessage::create("index");
  reply.files = std::move(files);
  return session.send(reply);
}

// Files are served once the folder scanner fills the index; until then no path is listed.
IoResult<> answer_get(ServiceConnection& session, const ServiceMessage& request,
                      const std::weak_ptr<FolderSync>& weak) {
  auto service = weak.lock();
  auto folder = service ? find_folder(*service, request.f.value_or("")) : nullptr;
  const std::string path = request.p.value_or("");
  if (!folder || !is_safe_relative_path(path)) {
    return session.send(ServiceMessage::error("unknown file"));
  }
  std::optional<IndexEntry> entry;
  {
    std::lock_guard lock(folder->index_lock);
    if (auto it = folder->files.find(path); it != folder->files.end()) entry = it->second;
  }
  if (!entry || entry->d || entry->dir) return session.send(ServiceMessage::error("no such file"));
  return session.send(ServiceMessage::error("cannot read file"));
}

}  // namespace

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
  service->housekeeping = std::thread(housekeeping_loop, service.get());
  return service;
}

std::string peer_key(std::string_view node_id) { return to_upper_utf16(node_id); }

std::size_t remove_old_recovered_files(const fs::path& dir, fs::file_time_type now) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  std::vector<fs::path> old;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    auto changed = it->last_write_time(entry_ec);
    if (!entry_ec && now - changed > kRecoveredKeep) old.push_back(it->path());
  }
  for (const fs::path& path : old) {
    if (fs::remove(path, ec)) ++removed;
  }
  return removed;
}

void start_folder_sync(FolderSync& service, const SyncFolder& folder) {
  auto state = std::make_shared<RunningFolder>(folder);
  std::shared_ptr<RunningFolder> replaced;
  {
    std::lock_guard lock(service.mutex);
    auto& slot = service.running[folder.id];
    replaced = std::exchange(slot, state);
  }
  if (replaced) stop_folder_sync(*replaced);
  std::lock_guard lock(state->thread_lock);
  try {
    state->thread = std::thread(folder_loop, state);
  } catch (const std::system_error&) {
    internal_error("spawn sync thread");
  }
}

void stop_folder_sync(RunningFolder& folder) {
  {
    std::lock_guard lock(folder.wake_lock);
    folder.stop = true;
  }
  folder.wake.notify_all();
  std::thread thread;
  {
    std::lock_guard lock(folder.thread_lock);
    thread = std::move(folder.thread);
  }
  join_or_detach(thread);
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
      out.push_back({folder->folder.id, folder->folder.label, folder->folder.rel, folder->gen});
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

void sync_engine_loop(FolderPeerAddress peer, std::string folders_gen,
                      std::shared_ptr<FolderSync> service) {
  std::expected<std::vector<OfferedFolder>, std::string> offers = std::unexpected("no session");
  if (service->options.open_session) {
    auto session = service->options.open_session(peer, "Tools");
    if (!session) {
      offers = std::unexpected(session.error());
    } else {
      ServiceRemote remote(std::move(*session));
      remote.session().limit_frames(kFolderListReplyLimit);
      auto reply = remote.request(ServiceMessage::create("folders"), 15s);
      if (!reply) {
        offers = std::unexpected(reply.error());
      } else {
        offers = clean_offers(reply->folders.value_or(std::vector<OfferedFolder>{}));
      }
    }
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
        entry.retry_at =
            std::chrono::steady_clock::now() + folder_reading_retry_delay(++entry.failed_readings);
        entry.gen_at_failure = folders_gen;
      }
    }
  }
  if (read) service->changed();
}

}  // namespace veldrune
