#include "daemon/engine/offices/settings_sync.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <shared_mutex>

#include "core/discovery/discovery.hpp"
#include "core/files.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/trust.hpp"
#include "core/text.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/commands.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/layout_offers.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/offices/desks.hpp"
#include "daemon/engine/offices/policy.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPushTimeout = 3s;

fs::path sync_state_path(const fs::path& data_dir) { return data_dir / "settings-sync.json"; }

nlohmann::json config_value(const Config& config) { return config_json(config).to_value(); }

fs::path layout_file(Engine& engine) {
  return engine.layout ? engine.layout->layout_path() : screen_layout_path(engine.paths.data_dir);
}

J file_json_or_null(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return J::null();
  auto parsed = parse_json(decode_text(*bytes));
  return parsed ? j_from_json(*parsed) : J::null();
}

Config running_config(Engine& engine) {
  std::shared_lock lock(engine.config->lock);
  return engine.config->value;
}

// A pushed document comes from a computer of this desk, or one the user trusts, with the key
// it proved in this session.
bool may_push_settings(Engine& engine, const PeerSession& session) {
  if (is_accepted_peer(*engine.trust, session.peer_id(), session.peer_key())) return true;
  const auto members = verified_desk_members(engine);
  return std::any_of(members.begin(), members.end(), [&](const VerifiedDeskMember& m) {
    return eq_ignore_case(m.node_id, session.peer_id()) && m.key == session.peer_key();
  });
}

// The sender's name as this computer knows it, else its node id.
std::string sender_name(Engine& engine, const std::string& node_id) {
  auto peer = find_peer(engine.peer_tables, node_id);
  return peer ? peer->machine_name : node_id;
}

const std::vector<SettingsGroup>& synced_groups() {
  static const std::vector<SettingsGroup> groups = {{"portable", &portable_setting_keys()},
                                                    {"personal", &personal_setting_keys()}};
  return groups;
}

void handle_settings_push(WireMessage& reply, Engine& engine, PeerSession& session,
                          const WireMessage& request) {
  if (!may_push_settings(engine, session)) {
    reply = WireMessage::error("only computers of this desk can send settings");
    return;
  }
  const std::vector<std::string> skip = locked_setting_keys(effective_policy(engine));
  std::optional<nlohmann::json> document;
  if (request.layout) document = request.layout->to_value();
  std::vector<std::string> changed;
  {
    std::lock_guard sync_lock(engine.settings_sync->lock);
    SettingsSyncState state = read_settings_sync_state(engine.paths.data_dir);
    std::uint64_t incoming = 0;
    switch (judge_settings_push(state.on, document ? &*document : nullptr, state.changed,
                                utc_now_ticks(), incoming)) {
      case PushVerdict::sync_off:
        reply = WireMessage::create("settings_off");
        return;
      case PushVerdict::bad:
        reply = WireMessage::error("bad settings");
        return;
      case PushVerdict::older:
        reply = WireMessage::create("settings_older");
        return;
      case PushVerdict::future:
        reply = WireMessage::error("settings stamped in the future");
        return;
      case PushVerdict::take:
        break;
    }
    {
      std::unique_lock config_lock(engine.config->lock);
      auto [merged, keys] =
          merge_settings_groups(engine.config->value, *document, synced_groups(), skip);
      changed = std::move(keys);
      if (!changed.empty()) {
        engine.config->value = std::move(merged);
        save_config(engine.config->value, engine.config->path);
      }
      state.last = synced_text(engine.config->value);
    }
    state.changed = incoming;
    write_settings_sync_state(engine.paths.data_dir, state);
  }
  if (!changed.empty()) {
    engine.log(fmt::format("[Settings] {} changed {}; this computer follows.",
                           sender_name(engine, session.peer_id()), fmt::join(changed, ", ")));
    spawn_one_shot(engine.shared_from_this(), [](Engine& e) { reload_and_apply_config(e); });
  }
  reply = WireMessage::create("settings_ok");
}

}  // namespace

const std::vector<std::string>& portable_setting_keys() {
  static const std::vector<std::string> keys = {
      "ShareLocalInput",      "AllowRemoteMouseControl", "AllowRemoteKeyboardControl",
      "EnableSmartClipboard", "MuteNonFocused",          "PlaySharedAudioHere",
      "HideInactivePointer"};
  return keys;
}

const std::vector<std::string>& personal_setting_keys() {
  static const std::vector<std::string> keys = {"EnableGlobalHotkeys", "QuickSwitchHotkey",
                                                "NodeHotkeys", "NodeDisplayNames"};
  return keys;
}

const std::vector<std::string>& this_computer_setting_keys() {
  static const std::vector<std::string> keys = {"SignInScreen",       "StartWithWindows",
                                                "MonitorInputCode",   "MonitorInputConfirmed",
                                                "MonitorInputsEmpty", "NodeMonitorInputOverrides",
                                                "SoundSpeakers",      "MultiPairedKeyboard"};
  return keys;
}

SettingsSyncState read_settings_sync_state(const fs::path& data_dir) {
  SettingsSyncState state;
  auto bytes = read_file(sync_state_path(data_dir));
  if (!bytes) return state;
  auto parsed = parse_json(decode_text(*bytes));
  if (!parsed || !parsed->is_object()) return state;
  const auto& doc = *parsed;
  if (auto it = doc.find("on"); it != doc.end() && it->is_boolean()) state.on = it->get<bool>();
  if (auto it = doc.find("changed"); it != doc.end() && it->is_number_unsigned()) {
    state.changed = it->get<std::uint64_t>();
  }
  if (auto it = doc.find("last"); it != doc.end() && it->is_string()) {
    state.last = it->get<std::string>();
  }
  return state;
}

void write_settings_sync_state(const fs::path& data_dir, const SettingsSyncState& state) {
  J doc = J::object()
              .f("on", state.on)
              .f("changed", J::raw(std::to_string(state.changed)))
              .f("last", state.last);
  // A failed write keeps the stamp in memory only until the next change.
  (void)write_file_atomic(sync_state_path(data_dir), json_to_pretty_text(doc));
}

SettingsSyncState current_sync_state(Engine& engine) {
  std::lock_guard lock(engine.settings_sync->lock);
  return read_settings_sync_state(engine.paths.data_dir);
}

std::uint64_t next_sync_stamp(std::uint64_t changed, Ticks now) {
  if (changed == std::numeric_limits<std::uint64_t>::max()) return changed;
  return std::max(static_cast<std::uint64_t>(std::max<Ticks>(now, 0)), changed + 1);
}

J pick_keys(const nlohmann::json& object, const std::vector<std::string>& keys) {
  J out = J::object();
  if (!object.is_object()) return out;
  for (const auto& key : keys) {
    if (auto it = object.find(key); it != object.end()) out.f(key, j_from_json(*it));
  }
  return out;
}

std::string synced_text(const Config& config) {
  nlohmann::json object = config_value(config);
  return json_to_text(pick_keys(object, portable_setting_keys())) + "|" +
         json_to_text(pick_keys(object, personal_setting_keys()));
}

J settings_document(Engine& engine, bool backup) {
  Config config = running_config(engine);
  nlohmann::json object = config_value(config);
  J doc = J::object()
              .f("veldrune_settings", 1)
              .f("from", config.MachineName)
              .f("node_id", config.NodeId)
              .f("version", kVersionText)
              .f("changed", J::raw(std::to_string(current_sync_state(engine).changed)))
              .f("portable", pick_keys(object, portable_setting_keys()))
              .f("personal", pick_keys(object, personal_setting_keys()));
  if (backup) {
    doc.f("this_computer", pick_keys(object, this_computer_setting_keys()))
        .f("folders_for_reference",
           file_json_or_null(sync_dir(engine.paths.data_dir) / "folders.json"))
        .f("screen_layout", file_json_or_null(layout_file(engine)));
  }
  return doc;
}

std::pair<Config, std::vector<std::string>> merge_synced_settings(
    const Config& current, const nlohmann::json& incoming, const std::vector<std::string>& keys,
    const std::vector<std::string>& skip) {
  nlohmann::json object = config_value(current);
  std::vector<std::string> changed;
  if (!incoming.is_object()) return {current, {}};
  for (const auto& key : keys) {
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) continue;
    auto it = incoming.find(key);
    if (it == incoming.end() || object[key] == *it) continue;
    object[key] = *it;
    changed.push_back(key);
  }
  auto merged = read_config(object);
  if (!merged) return {current, {}};
  merged->NodeId = current.NodeId;
  merged->MachineName = current.MachineName;
  merged->detected_monitor_keys = current.detected_monitor_keys;
  return {std::move(*merged), std::move(changed)};
}

std::pair<Config, std::vector<std::string>> merge_settings_groups(
    const Config& current, const nlohmann::json& document, const std::vector<SettingsGroup>& groups,
    const std::vector<std::string>& skip) {
  nlohmann::json incoming = nlohmann::json::object();
  std::vector<std::string> keys;
  if (document.is_object()) {
    for (const SettingsGroup& group : groups) {
      auto member = document.find(group.member);
      if (member == document.end() || !member->is_object()) continue;
      for (const std::string& key : *group.keys) {
        if (auto it = member->find(key); it != member->end()) incoming[key] = *it;
        keys.push_back(key);
      }
    }
  }
  return merge_synced_settings(current, incoming, keys, skip);
}

PushVerdict judge_settings_push(bool sync_on, const nlohmann::json* document,
                                std::uint64_t own_changed, Ticks now,
                                std::uint64_t& incoming_changed) {
  incoming_changed = 0;
  if (!sync_on) return PushVerdict::sync_off;
  if (document == nullptr || !document->is_object()) return PushVerdict::bad;
  if (auto it = document->find("changed"); it != document->end() && it->is_number_unsigned()) {
    incoming_changed = it->get<std::uint64_t>();
  }
  const auto latest = static_cast<std::uint64_t>(std::max<Ticks>(now, 0)) +
                      static_cast<std::uint64_t>(kTicksPerDay);
  if (incoming_changed > latest) return PushVerdict::future;
  if (incoming_changed <= own_changed) return PushVerdict::older;
  return PushVerdict::take;
}

void settings_changed(Engine& engine, bool forced) {
  std::string text = synced_text(running_config(engine));
  bool push = false;
  {
    std::lock_guard lock(engine.settings_sync->lock);
    SettingsSyncState state = read_settings_sync_state(engine.paths.data_dir);
    if (text == state.last && !forced) return;
    if (text != state.last) {
      state.last = std::move(text);
      state.changed = next_sync_stamp(state.changed, utc_now_ticks());
      write_settings_sync_state(engine.paths.data_dir, state);
    }
    push = state.on;
  }
  if (push) push_settings(engine);
}

void push_settings(Engine& engine) {
  auto document = std::make_shared<const J>(settings_document(engine, false));
  for (const VerifiedDeskMember& member : verified_desk_members(engine)) {
    auto peer = find_peer(engine.peer_tables, member.node_id);
    if (!peer || peer->services_port <= 0 || peer->node_key != member.key) continue;
    spawn_one_shot(engine.shared_from_this(), [peer = *peer, document](Engine& e) {
      auto sent = [&]() -> std::expected<void, std::string> {
        auto session = open_desk_session(e, peer);
        if (!session) return std::unexpected(session.error());
        WireMessage request = WireMessage::create("settings_push");
        request.layout = document->clone();
        auto answer = peer_request(**session, request, kPushTimeout);
        if (!answer) return std::unexpected(answer.error());
        return {};
      }();
      if (!sent) {
        e.log(fmt::format("[Settings] Could not send settings to {}: {}", peer.machine_name,
                          sent.error()));
      }
    });
  }
}

void register_settings_push(const std::shared_ptr<Engine>& engine) {
  engine->peer_services->register_handler(
      "settings_push", kAccessDesk,
      handle_with_engine(std::weak_ptr<Engine>(engine), handle_settings_push));
}

SettingsOutcome set_settings_sync(Engine& engine, const CommandArgs& args) {
  const bool on = args.label.value_or("") != "off";
  {
    std::lock_guard lock(engine.settings_sync->lock);
    SettingsSyncState state = read_settings_sync_state(engine.paths.data_dir);
    state.on = on;
    write_settings_sync_state(engine.paths.data_dir, state);
  }
  if (on) settings_changed(engine, true);
  schedule_state_write(engine);
  return on ? "These settings follow your other computers."
            : "This computer keeps its own settings.";
}

SettingsOutcome export_settings(Engine& engine, const CommandArgs& args) {
  std::string path = trim_text(args.path.value_or(""));
  if (path.empty()) return std::unexpected("Choose where to save the backup.");
  auto written = write_file_atomic(path, json_to_pretty_text(settings_document(engine, true)));
  if (!written) return std::unexpected("Could not save the backup: " + written.error());
  return "Settings backed up.";
}

SettingsOutcome import_settings(Engine& engine, const CommandArgs& args) {
  auto bytes = read_file(args.path.value_or(""));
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

  const std::vector<std::string> skip = locked_setting_keys(effective_policy(engine));
  const std::string backup_node = backup.value("node_id", "");
  std::size_t changed = 0;
  bool from_here = false;
  {
    // Merged and written under the write lock: a setting changed meanwhile is not lost.
    std::unique_lock lock(engine.config->lock);
    from_here = eq_ignore_ascii_case(backup_node, engine.config->value.NodeId);
    std::vector<SettingsGroup> groups = synced_groups();
    if (from_here) groups.push_back({"this_computer", &this_computer_setting_keys()});
    auto [merged, keys] = merge_settings_groups(engine.config->value, backup, groups, skip);
    changed = keys.size();
    if (changed > 0) {
      engine.config->value = std::move(merged);
      save_config(engine.config->value, engine.config->path);
    }
  }

  // A layout that does not read as one is left out rather than installed as an empty layout.
  std::optional<Layout> layout;
  if (auto found = backup.find("screen_layout"); found != backup.end() && found->is_object()) {
    if (auto read = read_layout(*found)) layout = std::move(*read);
  }
  bool layout_written = false;
  if (layout) {
    const fs::path file = layout_file(engine);
    fs::path before = file;
    before.replace_extension("before-restore.json");
    fs::copy_file(file, before, fs::copy_options::overwrite_existing, ec);
    layout_written = save_screen_layout(*layout, file).has_value();
  }
  reload_and_apply_config(engine);
  if (layout_written && engine.layout) {
    store_screen_layout(engine, load_screen_layout(layout_file(engine)),
                        "Restored the screen arrangement from a settings backup.");
  }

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

}  // namespace veldrune
