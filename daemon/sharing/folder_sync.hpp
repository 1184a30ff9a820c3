// Folder sync as the engine drives it: the synced-folder list, one running state per folder,
// the table of computers that sync with this one, the three requests other computers send
// ("folders", "index", "get") and the reading of another computer's folder list.
//
// This build reads and offers folder lists; the scan of a folder, the exchange of changes and
// the copying of files come with the folder scanner, so an index stays empty until then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net.hpp"
#include "core/peer_services.hpp"
#include "core/sync/folder_list.hpp"
#include "core/sync/index_entry.hpp"

namespace veldrune {

class PeerSession;

using SyncLog = std::function<void(const std::string&)>;
using SteadyTime = std::chrono::steady_clock::time_point;

// The running state of one synced folder.
struct RunningFolder {
  explicit RunningFolder(SyncFolder f) : folder(std::move(f)) {}
  const SyncFolder folder;

  std::mutex index_lock;
  std::map<std::string, IndexEntry> files;  // guarded by index_lock
  std::int64_t gen = 0;                     // guarded by index_lock

  std::mutex wake_lock;
  std::condition_variable wake;
  bool stop = false;  // guarded by wake_lock

  std::mutex thread_lock;
  std::thread thread;  // guarded by thread_lock
};

// Where a computer that syncs with this one can be reached.
struct FolderPeerAddress {
  std::string node_id;
  std::string name;
  IpAddress ip;
  std::uint16_t port = 0;
  std::string key;  // the identity key it announces; the session expects it
};

// What this computer knows of one other computer, keyed by its upper-cased node id.
struct FolderPeer {
  std::optional<FolderPeerAddress> address;
  std::optional<std::string> gen_at_contact;  // its folders_gen when its list was last read
  std::optional<SteadyTime> last_contact;
  std::optional<SteadyTime> retry_at;         // no reading before, after a failed one
  int failed_readings = 0;                    // in a row
  std::optional<std::string> gen_at_failure;  // its folders_gen when the last one failed
  bool running = false;                       // a reading of its list runs
  std::optional<std::vector<OfferedFolder>> offered;
  std::map<std::string, std::int64_t> exchanged;  // folder id -> gen last exchanged
};

// How long after the n-th failed reading in a row (n >= 1) the next may start: 10 s, doubling
// up to 5 minutes. A computer that refuses this one, or is gone, is asked less and less often;
// news from it (a new address or folder generation) ends the wait.
std::chrono::seconds folder_reading_retry_delay(int failures);

// Opens an authenticated session with a computer, asking for the given access.
using FolderSessionOpener = std::function<std::expected<std::unique_ptr<PeerSession>, std::string>(
    const FolderPeerAddress& peer, const std::string& access)>;

struct FolderSyncOptions {
  std::filesystem::path sync_dir;       // holds folders.json and the indexes
  std::filesystem::path recovered_dir;  // "Recovered files"
  std::optional<std::string> home;
  std::string node_id;
  SyncLog log;
  std::vector<std::function<void()>> on_change;  // called in order after a change
  FolderSessionOpener open_session;
};

class FolderSync {
 public:
  explicit FolderSync(FolderSyncOptions options) : options(std::move(options)) {}
  const FolderSyncOptions options;

  std::atomic<bool> stopping{false};

  // The housekeeping thread's wait.
  std::mutex inner_lock;
  std::condition_variable inner_wake;
  bool inner_stop = false;  // guarded by inner_lock
  std::thread housekeeping;

  // The folder-list lock.
  std::mutex mutex;
  std::vector<SyncFolder> folders;                                // file order
  std::map<std::string, std::shared_ptr<RunningFolder>> running;  // folder id -> state
  std::map<std::string, FolderPeer> peers;                        // upper-cased node id
  std::map<std::string, std::string> status;                      // folder id -> text

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  void changed() const {
    for (const auto& hook : options.on_change) {
      if (hook) hook();
    }
  }
  ~FolderSync();
};

// Builds the service, creates the sync folder and starts the housekeeping thread, which
// removes recovered copies older than 30 days every six hours until the service stops.
std::shared_ptr<FolderSync> new_folder_sync(FolderSyncOptions options);

// The key of a computer in the peer table: its node id upper-cased per UTF-16 unit.
std::string peer_key(std::string_view node_id);

// Starts one folder: its running state goes into the registry (replacing one of the same id)
// and its thread "Veldrune sync: {label}" runs until the folder is stopped.
void start_folder_sync(FolderSync& service, const SyncFolder& folder);
// Stops a folder's thread and waits for it to end.
void stop_folder_sync(RunningFolder& folder);
// Appends, saves folders.json (rolled back on failure), starts the folder, logs, calls the
// change hooks. Errors: "Settings could not be saved: {}".
std::optional<std::string> add_synced_folder(FolderSync& service, const SyncFolder& folder);
std::shared_ptr<RunningFolder> find_folder(FolderSync& service, const std::string& id);

// Every running folder as offered to other computers, sorted by id.
std::vector<OfferedFolder> folder_list_snapshot(FolderSync& service);
// "" when there is no folder, else 16 hex digits of SHA-256 over "id:gen,id:gen...".
std::string folders_generation(const std::vector<OfferedFolder>& folders);

// The handlers of "folders", "index" and "get" (Tools access), each holding the service weakly.
std::vector<HandlerRegistration> folder_sync_handlers(std::weak_ptr<FolderSync> service);

// Reads a computer's folder list (thread body): keeps the offers, records the contact, or
// sets a retry deadline 10 s away; clears the entry's running flag at the end.
void sync_engine_loop(FolderPeerAddress peer, std::string folders_gen,
                      std::shared_ptr<FolderSync> service);

// Removes files under `dir` last changed more than 30 days before `now`; returns how many.
std::size_t remove_old_recovered_files(const std::filesystem::path& dir,
                                       std::filesystem::file_time_type now);

}  // namespace veldrune
