// The state document "peer-features-state.json": everything the settings app shows, written
// by one debounced writer thread and, where a caller cannot wait, directly.
//
// `StateWriter` is self-contained (its own locks and condition variable) so the engine owns
// one and hands it to these functions. Builds are numbered when they start; a build never
// replaces the file written by a later-numbered one, so the newest command result cannot be
// overwritten by a slower, older build.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "daemon/engine/state_sections.hpp"

namespace veldrune {

class Engine;

struct CommandOutcome {
  std::string id;
  std::string message;
  Ticks at = 0;
  bool ok = false;
};

inline constexpr std::chrono::milliseconds kStateWriteDelay{200};
// Changes that keep coming (the progress of a transfer) are written at least this often.
inline constexpr std::chrono::milliseconds kStateWriteLongest{500};
inline constexpr std::size_t kMaxCommandResults = 20;

// Where the document's sections come from. Each callback copies its source under that
// source's own lock and returns the copy; it must not wait for another thread. An unset
// callback means the source is not there (yet): its members take their defaults.
struct StateInputs {
  std::function<std::string()> identity_key_text;
  std::function<StatePeerTables()> peer_tables;
  std::function<std::vector<StateTrustEntry>()> trust_entries;
  std::function<std::vector<MonitorCheckNote>()> monitor_check_notes;
  // The SSH section for the computers whose key is known; none when sharing has no state.
  std::function<std::optional<J>(const std::vector<StatePeer>& known)> ssh_state;
  std::function<std::optional<AccountView>()> account;
  std::function<std::optional<SiteView>()> site;
  std::function<std::optional<PolicyView>()> policy;
  std::function<std::optional<SettingsSyncView>()> settings_sync;
  std::function<FlashView()> flash;
  std::function<std::string()> signin_helper_status;
  std::function<bool()> signin_released;
  std::function<std::optional<UpdateView>()> update;
  std::function<std::optional<std::string>()> input_permission_problem;
  std::function<std::optional<std::string>()> install_url;
  std::function<std::vector<TransferView>()> transfers;
  std::function<J()> screen_layout;
  std::function<PermissionsView()> permissions;
  // Offers the window event "refresh_features" after a successful write.
  std::function<void()> refresh_features;
  std::filesystem::path signin_log_path = kSigninHelperLogPath;
};

// Plain copies of everything one document is built from, gathered one source at a time.
struct StateSources {
  Config config;
  std::string os;
  std::string identity_key_text;
  bool monitor_check = false;
  std::uint16_t services_port = 54324;
  Ticks now = 0;
  std::string recovered_path;
  J folders;
  J network_folders;
  StatePeerTables tables;
  std::vector<StateTrustEntry> trust;
  std::vector<MonitorCheckNote> notes;
  std::optional<J> ssh;  // filled from `known` by the gatherer
  AccountView account;
  SiteView site;
  PolicyView policy;
  SettingsSyncView settings_sync;
  FlashView flash;
  SigninView signin;
  UpdateView update;
  std::string version;  // this build's version text
  SetupView setup;
  std::vector<TransferView> transfers;
  J screen_layout;
  std::vector<CommandOutcome> results;
  std::optional<PermissionsView> permissions;  // none on the test platform
};

// The document: every top-level key in its fixed order.
J build_state_document(const StateSources& sources);

class StateWriter {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // `steady` drives the write deadline and `utc` stamps command results; tests replace them.
  explicit StateWriter(std::filesystem::path path, SteadyNow steady = {}, Clock utc = {});
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // ---- the write deadline ----
  // Sets the deadline 200 ms from now, but no later than 500 ms after the first change not
  // yet written, and wakes the writer thread. Takes only the deadline mutex: callable from
  // any thread, under any other lock.
  void schedule();
  // When the deadline has passed at the clock's now: clears it and answers true.
  bool take_due_write();
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // Wakes the writer thread so that it looks at the engine's stop state at once.
  void wake();
  // Ends the writer thread's waiting for good: the engine stops, or is gone.
  void stop();
  bool stopped() const { return stopped_.load(); }

  enum class Wait : std::uint8_t { write, stop };
  // One round of the writer thread under the deadline mutex: stop when `stopping` says so;
  // wait for a deadline (without one, until woken) and return write once it has passed
  // (clearing it). `stopping` is called under the deadline mutex.
  Wait wait_for_work(const std::function<bool()>& stopping);

  // ---- command results ----
  // Replaces any outcome with the same id and puts it first; keeps the 20 most recently
  // recorded, newest first.
  void record_result(const std::string& rid, bool ok, const std::string& message);
  std::vector<CommandOutcome> results() const;

  // ---- numbered builds ----
  // The number of a build about to start; later builds get larger numbers.
  std::uint64_t begin_build();
  enum class Landing : std::uint8_t { written, superseded };
  // Writes the text unless a later-numbered build is already on disk.
  std::expected<Landing, std::string> land(std::uint64_t build, std::string_view text);

  // ---- sources ----
  void update_inputs(const std::function<void(StateInputs&)>& change);
  StateInputs inputs() const;

 private:
  const std::filesystem::path path_;
  const SteadyNow steady_;
  const Clock utc_;

  mutable std::mutex deadline_mutex_;
  std::condition_variable deadline_cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // guarded by deadline_mutex_
  std::chrono::steady_clock::time_point first_unwritten_;          // guarded by deadline_mutex_
  std::atomic<bool> stopped_{false};

  std::mutex writer_mutex_;
  std::uint64_t next_build_ = 1;    // guarded by writer_mutex_
  std::uint64_t landed_build_ = 0;  // guarded by writer_mutex_: the build now on disk

  mutable std::mutex results_mutex_;
  std::vector<CommandOutcome> results_;  // guarded by results_mutex_, newest first

  mutable std::mutex inputs_mutex_;
  StateInputs inputs_;  // guarded by inputs_mutex_
};

// The operating system name written as "os": the running kernel's name, lower-cased.
std::string running_os_text();

// Copies of everything the document needs, one source after another.
StateSources gather_state_sources(Engine& engine, StateWriter& writer);

void schedule_state_write(StateWriter& writer);
// Records a command's outcome for "results"; does not itself write.
void record_command_result(StateWriter& writer, const std::string& rid, bool ok,
                           const std::string& message);
// Builds and writes the document now, on the calling thread. A failure is logged as
// "[PeerFeatures] Could not write state: {}"; success offers "refresh_features".
void write_state_file(Engine& engine, StateWriter& writer);
// The body of the thread "veldrune-state". Holds the engine only for one round at a time.
void state_writer_loop(std::weak_ptr<Engine> engine, std::shared_ptr<StateWriter> writer);

}  // namespace veldrune
