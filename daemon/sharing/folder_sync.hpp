// Folder sync as the engine drives it: the synced-folder list, one running state per folder
// with its index and watcher thread, the table of computers that sync with this one, the
// three requests other computers send ("folders", "index", "get"), the reading of another
// computer's folder list, and the exchanges that pull its changes (folder_exchange.hpp).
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/net.hpp"
#include "core/peers/peer_services.hpp"
#include "core/sync/folder_index.hpp"
#include "core/sync/folder_list.hpp"
#include "core/sync/index_entry.hpp"
#include "core/time.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

class PeerSession;

// When the watcher of one folder should scan next; shared by the watcher thread, the event
// stream's callback and whoever asks for a scan.
struct WakeState {
  std::mutex lock;
  std::condition_variable wake;
  std::optional<SteadyTime> immediate;  // scan no later than this
  std::optional<SteadyTime> quiet;      // scan then; each event moves it 0.4 s on
  bool stopped = false;
};

// Asks for a scan no later than `when`, unless the folder is stopped.
void wake_folder_scan(WakeState& wake, SteadyTime when);

// What a running folder needs of the service that runs it.
struct FolderContext {
  std::string node_id;
  std::filesystem::path sync_dir;
  std::filesystem::path recovered_dir;
  SyncLog log;
  std::function<Ticks()> local_clock;  // local time for the stamps of recovered copies
  std::chrono::milliseconds rescan_interval{120000};
  std::shared_ptr<FolderEvents> events;  // may be absent
  std::function<void()> on_change;       // the index changed (called on a thread of its own)
};

// The running state of one synced folder.
struct RunningFolder {
  RunningFolder(SyncFolder f, FolderContext c);
  // Normally stopped before (stop_folder_sync); otherwise ends the stream and the watcher.
  ~RunningFolder();
  RunningFolder(const RunningFolder&) = delete;
  RunningFolder& operator=(const RunningFolder&) = delete;
  const SyncFolder folder;
  const FolderContext context;
  const IndexPlace place;  // where its index lives, how its lines are labelled

  std::mutex index_lock;
  FolderIndex index;  // guarded by index_lock

  const std::shared_ptr<WakeState> wake = std::make_shared<WakeState>();
  std::atomic<bool> first_change{false};  // the next event is the first since the stream began

  std::mutex stream_lock;
  std::unique_ptr<FolderEventStream> stream;  // guarded by stream_lock

  std::mutex thread_lock;
  std::thread thread;  // guarded by thread_lock

  void log(const std::string& line) const {
    if (context.log) context.log(line);
  }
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
  std::optional<SteadyTime> failed_at;        // when the last reading failed
  int failed_readings = 0;                    // in a row
  std::optional<std::string> gen_at_failure;  // its folders_gen when the last one failed
  bool running = false;                       // a reading of its list runs
  std::optional<std::vector<OfferedFolder>> offered;
  std::map<std::string, std::int64_t> exchanged;  // folder id -> its gen at the last "Up to date"
  std::uint32_t failures = 0;                     // failed exchanges since the last "Up to date"
  std::optional<SteadyTime> exchange_retry_at;    // no exchange starts before it
};

// How long after the n-th failed reading in a row (n >= 1) the next may start: 10 s, doubling
// up to 5 minutes. A computer that refuses this one, or is gone, is asked less and less often;
// news from it (a new address or folder generation) ends the wait.
std::chrono::seconds folder_reading_retry_delay(int failures);

// The least time between two readings of a computer's list while something fails with it.
inline constexpr std::chrono::seconds kFolderReadingFloor{10};

// Whether a heartbeat announcing `folders_gen` starts a reading of the computer's folder list
// now: none runs, the computer has an address, and its list changed or was last read a minute
// ago or never. After a failed reading the retry wait holds; a new generation ends it, but
// not before 10 s since the failure. While exchanges with the computer fail, its list is read
// at most every 10 s, however often its generation changes.
bool folder_reading_due(const FolderPeer& peer, const std::string& folders_gen, SteadyTime now);

// Opens an authenticated session with a computer, asking for the given access.
using FolderSessionOpener = std::function<std::expected<std::unique_ptr<PeerSession>, std::string>(
    const FolderPeerAddress& peer, const std::string& access)>;

struct FolderSyncOptions {
  std::filesystem::path sync_dir;       // holds folders.json and the indexes
  std::filesystem::path recovered_dir;  // "Recovered files"
  std::optional<std::string> home;
  std::string node_id;
  SyncLog log;
  // Called in order when the folders, their contents or their state changed.
  std::vector<std::function<void()>> on_change;
  FolderSessionOpener open_session;
  std::shared_ptr<FolderEvents> events;
  std::function<Ticks()> local_clock = local_now_ticks;
  std::chrono::milliseconds rescan_interval{120000};
  std::chrono::milliseconds prune_interval{60000};
};

// One queued exchange: pull the folder from the peer, which offered it at `gen`.
struct ExchangeWork {
  std::string peer_key;
  std::string folder_id;
  std::int64_t gen = 0;
};

class FolderSync : public std::enable_shared_from_this<FolderSync> {
 public:
  explicit FolderSync(FolderSyncOptions options) : options(std::move(options)) {}
  const FolderSyncOptions options;

  std::atomic<bool> stopping{false};

  // The pruner's wait and the delayed retries.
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

  // The work lock: queued exchanges by key ("{peer key}|{folder id}") and the keys whose
  // thread runs.
  std::mutex work_lock;
  std::condition_variable work_done;
  std::map<std::string, ExchangeWork> queued;  // guarded by work_lock
  std::set<std::string> exchanging;            // guarded by work_lock

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  // The folders or their contents changed: every hook, in order.
  void changed() const {
    for (const auto& hook : options.on_change) {
      if (hook) hook();
    }
  }
  // Only what the state document shows changed (a status text): the first hook.
  void state_changed() const {
    if (!options.on_change.empty() && options.on_change.front()) options.on_change.front()();
  }
  ~FolderSync();
};

// Builds the service, creates the sync folder and starts the pruner of recovered copies.
std::shared_ptr<FolderSync> new_folder_sync(FolderSyncOptions options);

// The key of a computer in the peer table: its node id upper-cased per UTF-16 unit.
std::string peer_key(std::string_view node_id);

// Starts one folder: its index is loaded, its running state goes into the registry
// (replacing one of the same id) and its thread "Veldrune sync: {label}" watches it.
void start_folder_sync(FolderSync& service, const SyncFolder& folder);
// Ends a folder's sync: its watcher and event stream stop, the index is saved one last time
// and nothing touches the index or the folder afterwards.
void stop_folder_sync(RunningFolder& folder);
// Stops every folder and the pruner, and waits a little for running exchanges to end. A
// second call does nothing.
void shutdown_folder_sync(FolderSync& service);
// Appends, saves folders.json (rolled back on failure), starts the folder, logs, calls the
// change hooks and starts exchanges with every peer. Errors: "Settings could not be saved: {}".
std::optional<std::string> add_synced_folder(FolderSync& service, const SyncFolder& folder);
std::shared_ptr<RunningFolder> find_folder(FolderSync& service, const std::string& id);

// One watch pass of a folder (the watcher thread's work), with its event stream started
// when it can be.
void watch_folder(RunningFolder& folder);

// Every running folder as offered to other computers, sorted by id.
std::vector<OfferedFolder> folder_list_snapshot(FolderSync& service);
// "" when there is no folder, else 16 hex digits of SHA-256 over "id:gen,id:gen...".
std::string folders_generation(const std::vector<OfferedFolder>& folders);

// The handlers of "folders", "index" and "get" (Tools access), each holding the service weakly.
std::vector<HandlerRegistration> folder_sync_handlers(std::weak_ptr<FolderSync> service);

// Reads a computer's folder list (thread body): keeps the offers, records the contact and
// starts the exchanges due, or sets a retry deadline 10 s away; clears the entry's running
// flag at the end.
void sync_engine_loop(FolderPeerAddress peer, std::string folders_gen,
                      std::shared_ptr<FolderSync> service);

}  // namespace veldrune
