#include "daemon/engine/features.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <shared_mutex>

#include "core/discovery.hpp"
#include "core/files.hpp"
#include "core/identity.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/trust.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/commands.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/settings_sync.hpp"
#include "daemon/engine/state.hpp"
#include "daemon/engine/state_sections.hpp"

namespace veldrune {
namespace {

constexpr const char* kTurnedOff = "Turned off by your administrator.";

bool flag(const std::optional<std::string>& text) { return text && *text == "true"; }
std::string text_of(const std::optional<std::string>& text) { return text.value_or(""); }

FeatureOutcome from_error(const ErrorText& error, const std::string& success) {
  if (error) return std::unexpected(*error);
  return success;
}

std::string trust_message(const std::string& name, bool allow_tools, bool same_monitor) {
  if (same_monitor) return fmt::format("{} is on this monitor.", name);
  if (allow_tools) return fmt::format("Folders and SSH allowed with {}.", name);
  return fmt::format("Nothing shared with {}.", name);
}

FeatureOutcome peer_trust(Engine& engine, const CommandArgs& args) {
  std::string id = text_of(args.id);
  bool allow_tools = flag(args.tools);
  bool same_monitor = flag(args.monitor);
  if (auto peer = find_peer(engine.peer_tables, id)) {
    const std::string& name = peer->machine_name;
    if (!is_valid_public_key(peer->node_key)) {
      return std::unexpected(fmt::format("{} needs a newer Veldrune.", name));
    }
    if (trusted_key_differs(*engine.trust, id, peer->node_key)) {
      return std::unexpected(fmt::format("{}'s identity changed. Forget it first.", name));
    }
    bool in_table_a =
        engine.peer_tables.a->any_of([&](const PeerInfo& p) { return p.node_id == peer->node_id; });
    bool related = in_table_a && monitor_relation(*engine.peer_trust, identity_only_peer(*peer)) !=
                                     MonitorRelation::Other;
    set_trust(*engine.trust, id, name, peer->node_key, allow_tools, same_monitor);
    if (!same_monitor && related) mark_not_same_monitor(*engine.trust, id);
    if (!is_accepted_peer(*engine.trust, peer->node_id, peer->node_key)) {
      engine.core_services()->sync_forget_peer(id);
      engine.core_services()->ssh_forget_peer(id);
    }
    announce_now(engine);
    return trust_message(name, allow_tools, same_monitor);
  }
  auto stored = find_trusted(*engine.trust, id);
  if (!stored) return std::unexpected("That computer is offline.");
  set_trust(*engine.trust, id, stored->machine, stored->key, allow_tools, same_monitor);
  if (!same_monitor && stored->same_monitor) mark_not_same_monitor(*engine.trust, id);
  schedule_state_write(engine);
  return trust_message(stored->machine, allow_tools, same_monitor);
}

FeatureOutcome peer_forget(Engine& engine, const CommandArgs& args) {
  std::string id = text_of(args.id);
  auto peer = find_peer(engine.peer_tables, id);
  EffectivePolicy policy = effective_policy(engine);
  {
    std::unique_lock lock(engine.config->lock);
    remove_code_pair(engine.config->value.NodeMonitorInputOverrides, id);
    if (peer) remove_code_pair(engine.config->value.NodeMonitorInputOverrides, peer->machine_name);
    apply_policy_to_config(engine, engine.config->value, policy);
    save_config(engine.config->value, engine.config->path);
  }
  edit_trust(*engine.trust, [&](std::vector<TrustedPeer>& peers) {
    auto before = peers.size();
    std::erase_if(peers, [&](const TrustedPeer& p) { return eq_ignore_case(p.node_id, id); });
    return peers.size() != before;
  });
  engine.peer_tables.a->remove_peer(id);
  engine.peer_tables.b->remove_peer(id);
  auto services = engine.core_services();
  services->sync_forget_peer(id);
  services->ssh_forget_peer(id);
  return "Forgotten.";
}

FeatureOutcome peer_check(Engine& engine, const CommandArgs& args) {
  std::string id = text_of(args.id);
  edit_trust(*engine.trust, [&](std::vector<TrustedPeer>& peers) {
    auto it = std::find_if(peers.begin(), peers.end(),
                           [&](const TrustedPeer& p) { return eq_ignore_case(p.node_id, id); });
    if (it == peers.end()) return false;
    it->proven_utc.reset();
    it->proof_failed_utc.reset();
    it->proven_monitor.clear();
    if (it->is_empty()) peers.erase(it);
    return true;
  });
  if (!engine.core_services()->monitor_check_available()) {
    return std::unexpected("This computer cannot read the monitor over DDC/CI.");
  }
  return "Checking again.";
}

FeatureOutcome export_settings(Engine& engine, const CommandArgs& args) {
  std::string path = trim_text(text_of(args.path));
  if (path.empty()) return std::unexpected("Choose where to save the backup.");
  auto written = write_file_atomic(path, json_to_pretty_text(settings_document(engine, true)));
  if (!written) return std::unexpected("Could not save the backup: " + written.error());
  return "Settings backed up.";
}

FeatureOutcome import_settings(Engine& engine, const CommandArgs& args) {
  auto bytes = read_file(text_of(args.path));
  if (!bytes) return std::unexpected("Could not read the backup: " + bytes.error());
  auto parsed = parse_json(decode_text(*bytes));
  if (!parsed || !parsed->is_object() || !parsed->contains("veldrune_settings") ||
      !(*parsed)["veldrune_settings"].is_number()) {
    return std::unexpected("That isn't an Veldrune settings backup.");
  }
  const nlohmann::json& backup = *parsed;
  std::error_code ec;
  fs::copy_file(engine.config->path,
                engine.config->path.parent_path() / "config.before-restore.json",
                fs::copy_options::overwrite_existing, ec);

  std::vector<std::string> locked;
  for (const auto& [key, entry] : effective_policy(engine)) {
    if (entry.locked) locked.push_back(key);
  }
  Config config;
  {
    std::shared_lock lock(engine.config->lock);
    config = engine.config->value;
  }
  std::string backup_node = backup.value("node_id", "");
  bool from_here = backup_node.size() == config.NodeId.size() &&
                   std::equal(backup_node.begin(), backup_node.end(), config.NodeId.begin(),
                              [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  std::size_t changed = 0;
  auto merge = [&](const char* member, const std::vector<std::string>& keys) {
    auto it = backup.find(member);
    if (it == backup.end()) return;
    auto [merged, keys_changed] = merge_synced_settings(config, *it, keys, locked);
    config = std::move(merged);
    changed += keys_changed.size();
  };
  merge("portable", portable_setting_keys());
  merge("personal", personal_setting_keys());
  if (from_here) merge("this_computer", this_computer_setting_keys());
  save_config(config, engine.config->path);

  bool layout_written = false;
  if (auto layout = backup.find("screen_layout"); layout != backup.end() && layout->is_object()) {
    fs::path file = engine.paths.data_dir / "screen-layout.json";
    fs::copy_file(file, engine.paths.data_dir / "screen-layout.before-restore.json",
                  fs::copy_options::overwrite_existing, ec);
    layout_written = write_file_atomic(file, json_to_pretty_text(j_from_json(*layout))).has_value();
  }
  reload_and_apply_config(engine);

  std::vector<std::string> parts;
  parts.push_back(changed == 0 ? "no settings changed" : fmt::format("{} settings", changed));
  if (layout_written) parts.push_back("the screen arrangement");
  std::string message = fmt::format("Restored {}.", fmt::join(parts, " and "));
  if (!from_here) {
    message +=
        " This computer's own settings (inputs, speakers, sign-in) weren't changed: the backup is "
        "from another computer.";
  }
  if (auto folders = backup.find("folders_for_reference");
      folders != backup.end() && !folders->is_null()) {
    message += " Shared folders aren't restored: add them again under Folders.";
  }
  return message;
}

FeatureOutcome set_settings_sync(Engine& engine, const CommandArgs& args) {
  bool on = text_of(args.label) != "off";
  SettingsSyncState state = read_settings_sync_state(engine.paths.data_dir);
  state.on = on;
  write_settings_sync_state(engine.paths.data_dir, state);
  if (on) settings_changed(engine, true);
  schedule_state_write(engine);
  return on ? "These settings follow your other computers."
            : "This computer keeps its own settings.";
}

FeatureOutcome desk_decline(Engine& engine, const CommandArgs& args) {
  std::string id = text_of(args.id);
  auto peers = trusted_desk_peers(engine);
  auto peer = std::find_if(peers.begin(), peers.end(),
                           [&](const PeerInfo& p) { return eq_ignore_case(p.node_id, id); });
  if (peer == peers.end()) return std::unexpected("That computer isn't waiting to join this desk.");
  record_monitor_proof(*engine.trust, peer->node_id, peer->machine_name, peer->node_key,
                       peer->monitor_group_key, false);
  engine.log(fmt::format("[Desks] {} declined.", peer->machine_name));
  return fmt::format("{} won't be added.", peer->machine_name);
}

const SiteSettingRow* lockable_setting(std::string_view key) {
  for (const auto& row : kSiteSettings) {
    if (key == row.key) return &row;
  }
  return nullptr;
}

// The desk word's outcome, then a state write whatever it was.
FeatureOutcome then_state_write(Engine& engine, FeatureOutcome outcome) {
  schedule_state_write(engine);
  return outcome;
}

}  // namespace

std::expected<SiteSettingEdit, std::string> edit_site_setting(std::optional<SitePolicy> current,
                                                              const std::string& own_node_id,
                                                              const CommandArgs& args, Ticks now) {
  const std::string key = text_of(args.id);
  const SiteSettingRow* row = lockable_setting(key);
  if (row == nullptr) return std::unexpected("That isn't a setting the administrator can set.");
  SitePolicy policy;
  if (current && eq_ignore_case(current->holder_id, own_node_id)) {
    policy = std::move(*current);
  } else {
    policy.holder_id = own_node_id;
  }
  const std::string spelled = to_lower_text(trim_text(text_of(args.label)));
  const bool value = spelled == "true" || spelled == "1" || spelled == "on" || spelled == "yes";
  const std::string mode = args.monitor.value_or("none");
  std::string message;
  if (mode == "locked" || mode == "default") {
    const bool locked = mode == "locked";
    policy.settings[key] = SitePolicySetting{value ? "true" : "false", locked};
    message = fmt::format("{}: {} on every computer{}.", row->label, value ? "on" : "off",
                          locked ? ", locked" : " to start with");
  } else {
    policy.settings.erase(key);
    message = fmt::format("{}: each computer decides.", row->label);
  }
  policy.version = std::max(now, policy.version + 1);
  return SiteSettingEdit{std::move(policy), std::move(message)};
}

FeatureOutcome site_setting(Engine& engine, bool is_administrator, const CommandArgs& args) {
  if (!is_administrator) {
    return std::unexpected("Only the desk administrator's computer can do that.");
  }
  auto edit =
      edit_site_setting(site_policy(engine), own_node_id(*engine.config), args, utc_now_ticks());
  if (!edit) return std::unexpected(edit.error());
  store_site_policy(engine, sign_site_policy(std::move(edit->policy), *engine.identity));
  announce_now(engine);
  reload_and_apply_config(engine);
  return std::move(edit->message);
}

FeatureOutcome run_feature_word(Engine& engine, const std::string& word, const CommandArgs& args) {
  auto services = engine.core_services();
  if (word == "sync_share") {
    if (!policy_allows(engine, "AllowFolders")) return std::unexpected(kTurnedOff);
    return from_error(services->share_folder(text_of(args.path)), "Folder shared.");
  }
  if (word == "sync_join") {
    if (!policy_allows(engine, "AllowFolders")) return std::unexpected(kTurnedOff);
    return from_error(services->join_folder(text_of(args.id), text_of(args.label),
                                            text_of(args.rel), text_of(args.path)),
                      "Folder added.");
  }
  if (word == "sync_leave") {
    services->leave_folder(text_of(args.id));
    return "Stopped syncing. The files stay here.";
  }
  if (word == "ssh_enable") {
    if (!policy_allows(engine, "AllowSsh")) return std::unexpected(kTurnedOff);
    return from_error(services->ssh_enable(), "SSH is on.");
  }
  if (word == "ssh_disable") {
    services->ssh_disable();
    return "SSH is off.";
  }
  if (word == "peer_trust") return peer_trust(engine, args);
  if (word == "peer_forget") return peer_forget(engine, args);
  if (word == "peer_check") return peer_check(engine, args);
  if (word == "features_refresh") return "";
  if (word == "export_settings") return export_settings(engine, args);
  if (word == "import_settings") return import_settings(engine, args);
  if (word == "set_settings_sync") return set_settings_sync(engine, args);
  if (word == "site_set") {
    auto kind = flag(args.monitor) ? SiteChange::Kind::lock : SiteChange::Kind::unlock;
    return then_state_write(engine, update_site_policy(engine, SiteChange{kind, "", ""}));
  }
  if (word == "site_name") {
    SiteChange rename{SiteChange::Kind::rename, text_of(args.id), text_of(args.label)};
    return then_state_write(engine, update_site_policy(engine, rename));
  }
  if (word == "site_admit") {
    return then_state_write(engine,
                            send_desk_request(engine, "desk_admit", text_of(args.id), args.label));
  }
  if (word == "site_remove") {
    return then_state_write(
        engine, send_desk_request(engine, "desk_leave", text_of(args.id), std::nullopt));
  }
  if (word == "desk_approve") {
    return then_state_write(engine, approve_desk_computer(engine, text_of(args.id)));
  }
  if (word == "desk_decline") return then_state_write(engine, desk_decline(engine, args));
  if (word == "site_setting") return site_setting(engine, is_desk_administrator(engine), args);
  return std::unexpected("That isn't available in this build yet.");
}

void run_feature_command(Engine& engine, const std::string& word, const CommandArgs& args) {
  FeatureOutcome outcome = run_feature_word(engine, word, args);
  if (args.rid && !is_blank(*args.rid)) {
    record_command_result(*engine.state, *args.rid, outcome.has_value(),
                          outcome ? *outcome : outcome.error());
  }
  if (!outcome) engine.log(fmt::format("[PeerFeatures] {} refused: {}", word, outcome.error()));
  write_state_file(engine, *engine.state);
}

}  // namespace veldrune
