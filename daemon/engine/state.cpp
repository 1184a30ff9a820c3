#include "daemon/engine/state.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <shared_mutex>

#include "core/files.hpp"
#include "core/peers/identity.hpp"
#include "core/text.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/paths.hpp"

namespace veldrune {
namespace {

std::string monitor_group_key_of(const Config& config) {
  return is_blank(config.MonitorGroupOverride) ? config.DetectedMonitorFingerprint
                                               : trim_text(config.MonitorGroupOverride);
}

J results_section(const std::vector<CommandOutcome>& results) {
  J out = J::object();
  for (const auto& outcome : results) {
    out.f(outcome.id, J::object()
                          .f("ok", outcome.ok)
                          .f("message", outcome.message)
                          .f("at_utc", ticks_json(outcome.at)));
  }
  return out;
}

template <class T>
T call_or(const std::function<T()>& source, T fallback) {
  return source ? source() : std::move(fallback);
}

template <class T>
T call_opt_or(const std::function<std::optional<T>()>& source) {
  if (!source) return T{};
  return source().value_or(T{});
}

}  // namespace

J build_state_document(const StateSources& s) {
  const Config& c = s.config;
  const DiscoveredComputers discovered = discovered_computers(s.tables);
  const std::vector<StatePeer> all_peers = s.tables.all();
  SigninView signin = s.signin;
  signin.on = c.SignInScreen;
  J doc = J::object();
  doc.f("node_id", c.NodeId)
      .f("machine_name", c.MachineName)
      .f("os", s.os)
      .f("identity", key_fingerprint(s.identity_key_text))
      .f("monitor", monitor_group_key_of(c))
      .f("monitor_identified",
         !is_blank(c.MonitorGroupOverride) || c.IsDetectedMonitorFingerprintVerified)
      .f("monitor_check", s.monitor_check)
      .f("services_port", s.services_port)
      .f("updated_utc", ticks_json(s.now))
      .f("recovered_path", s.recovered_path)
      .f("computers", peer_list_json(discovered.sorted, discovered.same_monitor_ids, s.trust,
                                     s.notes, is_blank(c.MonitorGroupOverride), s.version))
      .f("folders", s.folders.clone())
      .f("network_folders", s.network_folders.clone())
      .f("peers", peers_section(known_key_peers(discovered.sorted)))
      .f("ssh", ssh_section(s.ssh ? std::optional<J>(s.ssh->clone()) : std::nullopt))
      .f("account", account_section(s.account))
      .f("site", site_section(s.site, {c.NodeId, c.MachineName, s.os}, all_peers, s.now))
      .f("network", network_section())
      .f("settings_policy", settings_policy_section(s.policy))
      .f("settings_sync", settings_sync_section(s.settings_sync))
      .f("flash", flash_section(s.flash))
      .f("signin", signin_section(signin))
      .f("update",
         update_section(s.version, s.update, policy_allows(s.policy, "ShowUpdateNotices")))
      .f("shortcuts", shortcuts_section(c))
      .f("clipboard_sync", c.EnableSmartClipboard)
      .f("input_sharing", input_sharing_section(c))
      .f("monitor_group_override", c.MonitorGroupOverride)
      .f("screen_layout", s.screen_layout.clone())
      .f("setup", setup_section(c, s.setup, all_peers))
      .f("sound", sound_section(c, all_peers, s.now))
      .f("transfers", transfers_section(s.transfers))
      .f("results", results_section(s.results));
  if (s.permissions) doc.f("permissions", permissions_section(*s.permissions));
  return doc;
}

// ---- StateWriter ----

StateWriter::StateWriter(std::filesystem::path path, SteadyNow steady, Clock utc)
    : path_(std::move(path)),
      steady_(steady ? std::move(steady)
                     : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      utc_(utc ? std::move(utc) : Clock(utc_now_ticks)) {}

void StateWriter::schedule() {
  {
    std::lock_guard lock(deadline_mutex_);
    const auto now = steady_();
    if (!deadline_) first_unwritten_ = now;
    deadline_ = std::min(now + kStateWriteDelay, first_unwritten_ + kStateWriteLongest);
  }
  deadline_cv_.notify_one();
}

bool StateWriter::take_due_write() {
  std::lock_guard lock(deadline_mutex_);
  if (!deadline_ || steady_() < *deadline_) return false;
  deadline_.reset();
  return true;
}

std::optional<std::chrono::steady_clock::time_point> StateWriter::deadline() const {
  std::lock_guard lock(deadline_mutex_);
  return deadline_;
}

void StateWriter::wake() {
  { std::lock_guard lock(deadline_mutex_); }
  deadline_cv_.notify_one();
}

void StateWriter::stop() {
  stopped_ = true;
  wake();
}

StateWriter::Wait StateWriter::wait_for_work(const std::function<bool()>& stopping) {
  std::unique_lock lock(deadline_mutex_);
  for (;;) {
    if (stopping()) return Wait::stop;
    if (!deadline_) {
      deadline_cv_.wait(lock);
      continue;
    }
    const auto now = steady_();
    if (now >= *deadline_) {
      deadline_.reset();
      return Wait::write;
    }
    deadline_cv_.wait_for(lock, *deadline_ - now);
  }
}

void StateWriter::record_result(const std::string& rid, bool ok, const std::string& message) {
  const Ticks at = utc_();
  std::lock_guard lock(results_mutex_);
  std::erase_if(results_, [&](const CommandOutcome& outcome) { return outcome.id == rid; });
  // Newest first by the order of recording, not by clock: a wall clock that steps back (or
  // two outcomes in one tick) must not push the latest answer behind older ones and off
  // the end of the list.
  results_.insert(results_.begin(), {rid, message, at, ok});
  if (results_.size() > kMaxCommandResults) results_.resize(kMaxCommandResults);
}

std::vector<CommandOutcome> StateWriter::results() const {
  std::lock_guard lock(results_mutex_);
  return results_;
}

std::uint64_t StateWriter::begin_build() {
  std::lock_guard lock(writer_mutex_);
  return next_build_++;
}

std::expected<StateWriter::Landing, std::string> StateWriter::land(std::uint64_t build,
                                                                   std::string_view text) {
  std::lock_guard lock(writer_mutex_);
  if (build < landed_build_) return Landing::superseded;
  if (auto written = write_file_atomic(path_, text); !written) {
    return std::unexpected(written.error());
  }
  landed_build_ = build;
  return Landing::written;
}

void StateWriter::update_inputs(const std::function<void(StateInputs&)>& change) {
  std::lock_guard lock(inputs_mutex_);
  change(inputs_);
}

StateInputs StateWriter::inputs() const {
  std::lock_guard lock(inputs_mutex_);
  return inputs_;
}

// ---- the engine's side ----

std::string running_os_text() {
  utsname name{};
  if (::uname(&name) != 0) return "linux";
  return to_lower_text(name.sysname);
}

StateSources gather_state_sources(Engine& engine, StateWriter& writer) {
  const StateInputs in = writer.inputs();
  StateSources s;
  s.results = writer.results();
  {
    std::shared_lock lock(engine.config->lock);
    s.config = engine.config->value;
  }
  s.os = running_os_text();
  s.identity_key_text = call_or(in.identity_key_text, std::string());
  const auto services = engine.core_services();
  s.monitor_check = services->monitor_check_available();
  s.services_port = engine.services_port;
  s.now = utc_now_ticks();
  s.recovered_path = recovered_files_dir(engine.paths.data_dir).string();
  s.folders = services->folders_json();
  s.network_folders = services->offered_folders_json();
  s.tables = call_or(in.peer_tables, StatePeerTables{});
  s.trust = call_or(in.trust_entries, std::vector<StateTrustEntry>{});
  s.notes = call_or(in.monitor_check_notes, std::vector<MonitorCheckNote>{});
  if (in.ssh_state) s.ssh = in.ssh_state(known_key_peers(discovered_computers(s.tables).sorted));
  s.account = call_opt_or(in.account);
  s.site = call_opt_or(in.site);
  s.policy = call_opt_or(in.policy);
  s.settings_sync = call_opt_or(in.settings_sync);
  s.flash = call_or(in.flash, FlashView{});
  const auto snap = env_var("SNAP_NAME");
  s.signin.available = !snap || snap->empty();
  s.signin.helper = call_or(in.signin_helper_status, std::string());
  if (auto log = read_file(in.signin_log_path)) s.signin.may_type = may_type_from_log(*log);
  s.signin.released = call_or(in.signin_released, false);
  s.update = call_opt_or(in.update);
  s.version = kVersionText;
  s.setup.shown = engine.setup_shown.load();
  if (in.input_permission_problem) s.setup.permission_missing = in.input_permission_problem();
  if (in.install_url) s.setup.install_url = in.install_url();
  s.transfers = call_or(in.transfers, std::vector<TransferView>{});
  s.screen_layout = in.screen_layout ? in.screen_layout() : J::object();
  if (!engine.test_platform) s.permissions = call_or(in.permissions, PermissionsView{});
  return s;
}

void schedule_state_write(StateWriter& writer) { writer.schedule(); }

void record_command_result(StateWriter& writer, const std::string& rid, bool ok,
                           const std::string& message) {
  writer.record_result(rid, ok, message);
}

void write_state_file(Engine& engine, StateWriter& writer) {
  // Numbered before any source is read, so a larger number always means newer data.
  const std::uint64_t build = writer.begin_build();
  const std::string text =
      json_to_pretty_text(build_state_document(gather_state_sources(engine, writer)));
  auto landed = writer.land(build, text);
  if (!landed) {
    engine.log(fmt::format("[PeerFeatures] Could not write state: {}", landed.error()));
    return;
  }
  if (*landed != StateWriter::Landing::written) return;
  if (auto refresh = writer.inputs().refresh_features) refresh();
}

void state_writer_loop(std::weak_ptr<Engine> weak, std::shared_ptr<StateWriter> writer) {
  set_thread_name("veldrune-state");
  for (;;) {
    // The engine is not held while waiting: its stop and its end both stop the writer.
    if (writer->wait_for_work([&] { return writer->stopped(); }) == StateWriter::Wait::stop) {
      return;
    }
    auto engine = weak.lock();
    if (!engine || engine->stopping.load() || engine->stop_code() != kStopNone) return;
    write_state_file(*engine, *writer);
  }
}

}  // namespace veldrune
