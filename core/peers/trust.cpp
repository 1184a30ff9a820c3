#include "core/peers/trust.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/peers/identity.hpp"
#include "core/text.hpp"

namespace veldrune {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Missing or null: none; otherwise read like json_date.
std::expected<std::optional<Ticks>, std::string> json_opt_date(const Json& obj,
                                                               std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return json_date(obj, key);
}

std::expected<TrustedPeer, std::string> read_entry(std::string node_id, const Json& value) {
  if (!value.is_object()) return std::unexpected("trusted peer: not an object");
  TrustedPeer peer;
  peer.node_id = std::move(node_id);
  auto machine = json_str_or(value, "machine", "");
  if (!machine) return std::unexpected(machine.error());
  auto key = json_str_or(value, "key", "");
  if (!key) return std::unexpected(key.error());
  auto allow_tools = json_bool_or(value, "allow_tools", false);
  if (!allow_tools) return std::unexpected(allow_tools.error());
  auto same_monitor = json_bool_or(value, "same_monitor", false);
  if (!same_monitor) return std::unexpected(same_monitor.error());
  auto not_same_monitor = json_bool_or(value, "not_same_monitor", false);
  if (!not_same_monitor) return std::unexpected(not_same_monitor.error());
  auto proven_utc = json_opt_date(value, "proven_utc");
  if (!proven_utc) return std::unexpected(proven_utc.error());
  auto proven_monitor = json_str_or(value, "proven_monitor", "");
  if (!proven_monitor) return std::unexpected(proven_monitor.error());
  auto proof_failed_utc = json_opt_date(value, "proof_failed_utc");
  if (!proof_failed_utc) return std::unexpected(proof_failed_utc.error());
  peer.machine = std::move(*machine);
  peer.key = std::move(*key);
  peer.allow_tools = *allow_tools;
  peer.same_monitor = *same_monitor;
  peer.not_same_monitor = *not_same_monitor;
  peer.proven_utc = *proven_utc;
  peer.proven_monitor = std::move(*proven_monitor);
  peer.proof_failed_utc = *proof_failed_utc;
  return peer;
}

struct LoadedFile {
  std::vector<TrustedPeer> entries;
  bool unreadable = false;  // the file held something that was not taken in
};

LoadedFile read_trust_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  auto bytes = read_file(path);
  if (!bytes) return {.entries = {}, .unreadable = status.type() == fs::file_type::regular};
  std::string text = decode_text(*bytes);
  if (is_blank(text)) return {};
  auto value = json_ok(parse_json(text));
  if (!value || !value->is_object()) return {.entries = {}, .unreadable = true};
  auto entries = read_trusted_peers(*value);
  if (!entries) return {.entries = {}, .unreadable = true};
  return {.entries = std::move(*entries), .unreadable = false};
}

std::vector<TrustedPeer>::iterator find_entry(std::vector<TrustedPeer>& entries,
                                              std::string_view node_id) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const TrustedPeer& p) { return eq_ignore_case(p.node_id, node_id); });
}

// Moves a file that could not be read out of the way of the first write. False when it is
// still in the way.
bool set_aside(const fs::path& path) {
  fs::path backup = path;
  backup += ".corrupt." + utc_stamp(utc_now_ticks());
  std::error_code ec;
  fs::rename(path, backup, ec);
  if (!ec) {
    log_fmt("[Trust] Moved the unreadable {} aside to {}.", path.string(), backup.string());
    return true;
  }
  return ec == std::errc::no_such_file_or_directory;
}

}  // namespace

bool TrustedPeer::is_empty() const {
  return !allow_tools && !same_monitor && !not_same_monitor && !proven_utc && !proof_failed_utc &&
         key.empty();
}

std::expected<std::vector<TrustedPeer>, std::string> read_trusted_peers(const Json& value) {
  if (!value.is_object()) return std::unexpected("not an object");
  std::vector<TrustedPeer> entries;
  // Ids here are valid UTF-8 (the reader refuses anything else), for which equal lower-case
  // forms and eq_ignore_case agree; the set keeps a large file from costing n^2 compares.
  std::unordered_set<std::string> seen;
  for (const auto& [node_id, member] : value.items()) {
    if (seen.contains(to_lower_text(node_id))) continue;
    if (member.is_null()) continue;
    auto entry = read_entry(node_id, member);
    if (!entry) return std::unexpected(entry.error());
    seen.insert(to_lower_text(node_id));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

J trusted_peers_json(const std::vector<TrustedPeer>& entries) {
  J object = J::object();
  for (const TrustedPeer& p : entries) {
    J entry = J::object()
                  .f("machine", p.machine)
                  .f("key", p.key)
                  .f("allow_tools", p.allow_tools)
                  .f("same_monitor", p.same_monitor);
    if (p.not_same_monitor) entry.f("not_same_monitor", true);
    entry.f("proven_utc", ticks_or_null_json(p.proven_utc))
        .f("proven_monitor", p.proven_monitor)
        .f("proof_failed_utc", ticks_or_null_json(p.proof_failed_utc));
    object.f(p.node_id, std::move(entry));
  }
  return object;
}

fs::path trusted_computers_path(const fs::path& data_dir) {
  return data_dir / "trusted-computers.json";
}

TrustStore::TrustStore(fs::path path, std::vector<TrustedPeer> entries, bool set_aside_first,
                       Clock clock)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock(utc_now_ticks)),
      entries_(std::move(entries)),
      set_aside_first_(set_aside_first) {}

std::shared_ptr<TrustStore> load_trust(const fs::path& data_dir, Clock clock) {
  fs::path path = trusted_computers_path(data_dir);
  LoadedFile loaded = read_trust_file(path);
  return std::make_shared<TrustStore>(std::move(path), std::move(loaded.entries), loaded.unreadable,
                                      std::move(clock));
}

void save_trust(TrustStore& store, const std::vector<TrustedPeer>& entries) {
  if (store.set_aside_first_) {
    if (!set_aside(store.path_)) return;
    store.set_aside_first_ = false;
  }
  (void)write_file_atomic(store.path_, json_to_pretty_text(trusted_peers_json(entries)));
}

void notify_trust_changed(TrustStore& store) {
  std::vector<std::function<void()>> listeners;
  {
    std::shared_lock lock(store.listeners_lock_);
    listeners = store.listeners_;
  }
  for (const auto& listener : listeners) listener();
}

void add_trust_listener(TrustStore& store, std::function<void()> listener) {
  if (!listener) return;
  std::unique_lock lock(store.listeners_lock_);
  store.listeners_.push_back(std::move(listener));
}

void edit_trust(TrustStore& store, const std::function<bool(std::vector<TrustedPeer>&)>& edit) {
  {
    std::lock_guard lock(store.entries_lock_);
    if (!edit(store.entries_)) return;
    save_trust(store, store.entries_);
  }
  notify_trust_changed(store);
}

void update_trusted(TrustStore& store, std::string_view node_id,
                    const std::function<void(TrustedPeer&)>& change) {
  edit_trust(store, [&](std::vector<TrustedPeer>& entries) {
    auto it = find_entry(entries, node_id);
    if (it == entries.end()) {
      entries.push_back(TrustedPeer{.node_id = std::string(node_id)});
      it = std::prev(entries.end());
    }
    change(*it);
    if (it->is_empty()) entries.erase(it);
    return true;
  });
}

std::vector<TrustedPeer> trust_entries(const TrustStore& store) {
  std::lock_guard lock(store.entries_lock_);
  return store.entries_;
}

std::optional<TrustedPeer> find_trusted(const TrustStore& store, std::string_view node_id) {
  std::lock_guard lock(store.entries_lock_);
  for (const TrustedPeer& p : store.entries_) {
    if (eq_ignore_case(p.node_id, node_id)) return p;
  }
  return std::nullopt;
}

bool trusted_key_differs(const TrustStore& store, std::string_view node_id, std::string_view key) {
  auto entry = find_trusted(store, node_id);
  return entry && !entry->key.empty() && entry->key != key;
}

Ticks trust_now(const TrustStore& store) { return store.clock_(); }

void set_trust(TrustStore& store, std::string_view node_id, std::string_view machine,
               std::string_view key, bool allow_tools, bool same_monitor) {
  update_trusted(store, node_id, [&](TrustedPeer& p) {
    if (p.key != key) {
      p.proven_utc.reset();
      p.proof_failed_utc.reset();
    }
    p.machine = machine;
    p.key = key;
    p.allow_tools = allow_tools;
    p.same_monitor = same_monitor;
    if (same_monitor) p.not_same_monitor = false;
  });
}

void record_monitor_proof(TrustStore& store, std::string_view node_id, std::string_view machine,
                          std::string_view key, std::string_view proven_monitor, bool ok) {
  Ticks now = trust_now(store);
  update_trusted(store, node_id, [&](TrustedPeer& p) {
    p.machine = machine;
    p.key = key;
    if (ok) {
      p.proven_utc = now;
      p.proven_monitor = proven_monitor;
      p.proof_failed_utc.reset();
    } else {
      p.proof_failed_utc = now;
      p.proven_utc.reset();
    }
  });
}

void mark_not_same_monitor(TrustStore& store, std::string_view node_id) {
  update_trusted(store, node_id, [](TrustedPeer& p) {
    p.same_monitor = false;
    p.not_same_monitor = true;
  });
}

PeerAcceptance acceptance_of(const TrustedPeer& entry, std::string_view key) {
  if (entry.key.empty() || entry.key != key) return {};
  return PeerAcceptance{.tools = entry.allow_tools,
                        .same_monitor = entry.same_monitor || entry.proven_utc.has_value()};
}

PeerAcceptance peer_acceptance(const TrustStore& store, std::string_view node_id,
                               std::string_view key) {
  auto entry = find_trusted(store, node_id);
  return entry ? acceptance_of(*entry, key) : PeerAcceptance{};
}

bool is_accepted_peer(const TrustStore& store, std::string_view node_id, std::string_view key) {
  return peer_acceptance(store, node_id, key).any();
}

bool accept_monitor_proof(TrustStore& store, std::string_view node_id, std::string_view machine,
                          std::string_view key, std::string_view proven_monitor) {
  if (!is_valid_public_key(key)) return false;
  const Ticks now = trust_now(store);
  bool accepted = false;
  edit_trust(store, [&](std::vector<TrustedPeer>& entries) {
    auto it = find_entry(entries, node_id);
    if (it != entries.end() && !it->key.empty() && it->key != key) return false;
    if (it == entries.end()) {
      entries.push_back(TrustedPeer{.node_id = std::string(node_id)});
      it = std::prev(entries.end());
    }
    it->machine = machine;
    it->key = key;
    it->proven_utc = now;
    it->proven_monitor = proven_monitor;
    it->proof_failed_utc.reset();
    accepted = true;
    return true;
  });
  return accepted;
}

std::list<RecentKeys::Entry>::iterator RecentKeys::touch(const std::string& lower_id) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.lower_id == lower_id; });
  if (it != entries_.end()) entries_.splice(entries_.begin(), entries_, it);
  return it;
}

void RecentKeys::add(std::string lower_id, std::string_view key) {
  if (entries_.size() >= kMaxRecentKeys) {
    entries_.pop_back();
    evictions_.fetch_add(1, std::memory_order_release);
  }
  entries_.push_front(Entry{std::move(lower_id), std::string(key)});
}

bool RecentKeys::hold_to_first(std::string_view node_id, std::string_view key) {
  std::string lower = to_lower_text(node_id);
  std::lock_guard lock(lock_);
  auto it = touch(lower);
  if (it != entries_.end()) return it->key == key;
  add(std::move(lower), key);
  return true;
}

void RecentKeys::remember(std::string_view node_id, std::string_view key) {
  std::string lower = to_lower_text(node_id);
  std::lock_guard lock(lock_);
  auto it = touch(lower);
  if (it != entries_.end()) {
    it->key = key;
  } else {
    add(std::move(lower), key);
  }
}

bool RecentKeys::holds(std::string_view node_id, std::string_view key) const {
  std::string lower = to_lower_text(node_id);
  std::lock_guard lock(lock_);
  auto it = touch(lower);
  return it != entries_.end() && it->key == key;
}

std::size_t RecentKeys::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

OwnMonitor own_monitor_of(const Config& config) {
  OwnMonitor own;
  own.known = config.IsDetectedMonitorFingerprintVerified || !config.detected_monitor_keys.empty();
  if (!is_blank(config.MonitorGroupOverride)) {
    own.group_override = trim_text(config.MonitorGroupOverride);
    own.keys.push_back(own.group_override);
    return own;
  }
  auto add = [&](const std::string& key) {
    if (std::find(own.keys.begin(), own.keys.end(), key) == own.keys.end()) own.keys.push_back(key);
  };
  for (const std::string& key : config.detected_monitor_keys) add(key);
  if (!is_blank(config.DetectedMonitorFingerprint)) add(config.DetectedMonitorFingerprint);
  return own;
}

bool is_own_monitor_key(const OwnMonitor& own, std::string_view key) {
  if (is_blank(key)) return false;
  return std::find(own.keys.begin(), own.keys.end(), key) != own.keys.end();
}

bool is_own_monitor_key(const Config& config, std::string_view key) {
  // own_monitor_of's keys looked at where they lie: every heartbeat asks, and a copy of them
  // would cost more than the answer.
  if (is_blank(key)) return false;
  if (!is_blank(config.MonitorGroupOverride)) return trim_view(config.MonitorGroupOverride) == key;
  return std::ranges::find(config.detected_monitor_keys, key) !=
             config.detected_monitor_keys.end() ||
         (!is_blank(config.DetectedMonitorFingerprint) && config.DetectedMonitorFingerprint == key);
}

std::string_view monitor_relation_text(MonitorRelation relation) {
  switch (relation) {
    case MonitorRelation::SameMonitorBySerial:
      return "SameMonitorBySerial";
    case MonitorRelation::SameMonitorProven:
      return "SameMonitorProven";
    case MonitorRelation::SameMonitorApproved:
      return "SameMonitorApproved";
    case MonitorRelation::Other:
      break;
  }
  return "Other";
}

MonitorRelation monitor_relation(const PeerTrustContext& context, const PeerIdentity& peer) {
  std::optional<TrustedPeer> entry;
  if (context.store) entry = find_trusted(*context.store, peer.node_id);
  if (entry) {
    if (!entry->key.empty() && entry->key != peer.node_key) return MonitorRelation::Other;
    if (entry->same_monitor) return MonitorRelation::SameMonitorApproved;
    if (entry->not_same_monitor) return MonitorRelation::Other;
  }
  OwnMonitor own = context.own_monitor ? context.own_monitor() : OwnMonitor{};
  if (!own.group_override.empty()) {
    return peer.monitor_group_key == own.group_override ? MonitorRelation::SameMonitorApproved
                                                        : MonitorRelation::Other;
  }
  bool own_key = is_own_monitor_key(own, peer.monitor_group_key);
  if (entry && entry->proven_utc) {
    if (own_key) return MonitorRelation::SameMonitorProven;
  } else if (entry && entry->proof_failed_utc) {
    return MonitorRelation::Other;
  }
  bool deduced =
      peer.monitor_identity_verified && own.known && own_key && !context.desks_in_force.load();
  return deduced ? MonitorRelation::SameMonitorBySerial : MonitorRelation::Other;
}

bool pin_peer_key(const PeerTrustContext& context, const PeerIdentity& peer) {
  if (!is_valid_public_key(peer.node_key)) return false;
  if (monitor_relation(context, peer) == MonitorRelation::Other) return false;
  if (context.store) {
    auto entry = find_trusted(*context.store, peer.node_id);
    if (entry && !entry->key.empty()) return entry->key == peer.node_key;
  }
  // The candidate list is the sender's own word only: it lives in memory and is capped.
  return context.candidates.hold_to_first(peer.node_id, peer.node_key);
}

bool identity_changed(const PeerTrustContext& context, std::string_view node_id,
                      std::string_view key) {
  return context.store && trusted_key_differs(*context.store, node_id, key) &&
         context.proven_other_keys.holds(node_id, key);
}

PeerAccessBits grant_peer_access(const GrantContext& context, std::string_view node_id,
                                 std::string_view key, std::string_view peer_ip) {
  PeerAccessBits bits = 0;
  const PeerTrustContext* trust = context.trust.get();
  const TrustPeerTables* tables = trust ? &trust->tables : nullptr;
  const PeerAcceptance accepted =
      trust && trust->store ? peer_acceptance(*trust->store, node_id, key) : PeerAcceptance{};
  // The caller has seen the key proven: a key other than the pinned one is now a real change.
  if (trust && trust->store && trusted_key_differs(*trust->store, node_id, key)) {
    trust->proven_other_keys.remember(node_id, key);
  }

  std::vector<PeerIdentity> peers;
  if (tables && tables->all_peers) peers = tables->all_peers();
  auto found = std::find_if(peers.begin(), peers.end(), [&](const PeerIdentity& p) {
    return eq_ignore_case(p.node_id, node_id) && p.node_key == key;
  });
  if (found != peers.end()) {
    if (accepted.any()) bits |= access_bit(PeerAccess::Tools);
    // Candidates may run the monitor check: that is how a shared monitor gets proven.
    bool in_table_a = tables->is_discovered_key && tables->is_discovered_key(found->node_id, key);
    OwnMonitor own;
    if (!in_table_a && trust->own_monitor) own = trust->own_monitor();
    if (in_table_a || is_own_monitor_key(own, found->monitor_group_key)) {
      bits |= access_bit(PeerAccess::MonitorCheck);
    }
  }
  if (context.layout_admits && context.layout_admits(node_id, key)) {
    bits |= access_bit(PeerAccess::Layout);
  }
  // The clipboard carries passwords: only a computer the user accepted, with the key it was
  // accepted with, may read it, however near it is.
  bool clipboard_peer =
      (tables && tables->table_a_has_address && tables->table_a_has_address(peer_ip)) ||
      (context.is_clipboard_peer && context.is_clipboard_peer(peer_ip));
  if (clipboard_peer && accepted.any()) bits |= access_bit(PeerAccess::Clipboard);
  return bits;
}

}  // namespace veldrune
