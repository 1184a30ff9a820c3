#include "daemon/engine/features.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/trust.hpp"
#include "core/text.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/account/account_commands.hpp"
#include "daemon/engine/account/account_signin.hpp"
#include "daemon/engine/commands.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/offices/desks.hpp"
#include "daemon/engine/offices/policy.hpp"
#include "daemon/engine/offices/settings_sync.hpp"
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
  forget_peer_check(engine, id);
  return "Forgotten.";
}

FeatureOutcome peer_check(Engine& engine, const CommandArgs& args) {
  // Also for a computer the store does not hold: the store is written and its listeners
  // told either way, as for any other trust change.
  std::string id = text_of(args.id);
  update_trusted(*engine.trust, id, [](TrustedPeer& entry) {
    entry.proven_utc.reset();
    entry.proof_failed_utc.reset();
    entry.proven_monitor.clear();
  });
  forget_peer_check(engine, id);
  if (!engine.core_services()->monitor_check_available()) {
    return std::unexpected("This computer cannot read the monitor over DDC/CI.");
  }
  return "Checking again.";
}

// The desk word's outcome, then a state write whatever it was.
FeatureOutcome then_state_write(Engine& engine, FeatureOutcome outcome) {
  schedule_state_write(engine);
  return outcome;
}

}  // namespace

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
    return then_state_write(engine, update_site_policy(engine, SiteChange{flag(args.monitor), {}}));
  }
  if (word == "site_name") {
    SiteChange rename{std::nullopt, std::pair{text_of(args.id), text_of(args.label)}};
    return then_state_write(engine, update_site_policy(engine, rename));
  }
  if (word == "site_admit") {
    return then_state_write(
        engine, send_desk_request(engine, "desk_admit", text_of(args.id), text_of(args.label)));
  }
  if (word == "site_remove") {
    return then_state_write(engine, send_desk_request(engine, "desk_leave", text_of(args.id), ""));
  }
  if (word == "desk_approve") {
    return then_state_write(engine, approve_desk_computer(engine, text_of(args.id)));
  }
  if (word == "desk_decline") {
    return then_state_write(engine, decline_desk_computer(engine, text_of(args.id)));
  }
  if (word == "desk_admin_approve") {
    return then_state_write(engine, approve_desk_administrator(engine, text_of(args.id)));
  }
  if (word == "site_setting") return set_site_setting(engine, args);
  if (is_account_word(word)) {
    return then_state_write(
        engine,
        run_account_word(*engine.account, sign_in_settings(engine.test_platform), word, args));
  }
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
