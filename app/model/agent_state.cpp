#include "app/model/agent_state.hpp"

namespace veldrune::app {

std::optional<AgentState> AgentState::decode(std::string_view bytes) {
  auto parsed = parse_json(bytes);
  if (!parsed) return std::nullopt;
  return from_json(*parsed);
}

std::optional<AgentState> AgentState::from_json(const Json& value) {
  auto keys = Keys::of(value);
  if (!keys) return std::nullopt;
  AgentState s;
  s.node_id = keys->get("node_id", s.node_id);
  s.machine_name = keys->get("machine_name", s.machine_name);
  s.identity = keys->get("identity", s.identity);
  s.monitor = keys->get("monitor", s.monitor);
  s.monitor_check = keys->get("monitor_check", s.monitor_check);
  s.computers = keys->get("computers", s.computers);
  s.recovered_path = keys->get("recovered_path", s.recovered_path);
  s.folders = keys->get("folders", s.folders);
  s.network_folders = keys->get("network_folders", s.network_folders);
  s.peers = keys->get("peers", s.peers);
  s.ssh = keys->get("ssh", s.ssh);
  s.results = keys->get("results", s.results);
  s.account = keys->maybe<AccountStatus>("account");
  s.permissions = keys->maybe<Permissions>("permissions");
  s.screen_layout = keys->maybe<ScreenLayout>("screen_layout");
  s.setup = keys->maybe<SetupState>("setup");
  s.sound = keys->maybe<SoundState>("sound");
  s.transfers = keys->get("transfers", s.transfers);
  s.site = keys->maybe<Site>("site");
  s.monitor_group_override = keys->get("monitor_group_override", s.monitor_group_override);
  s.signin = keys->maybe<SignIn>("signin");
  s.shortcuts = keys->maybe<Shortcuts>("shortcuts");
  s.clipboard_sync = keys->maybe<bool>("clipboard_sync");
  s.update = keys->maybe<Update>("update");
  s.input_sharing = keys->maybe<InputSharing>("input_sharing");
  s.flash = keys->maybe<Flash>("flash");
  s.settings_policy = keys->maybe<SettingsPolicy>("settings_policy");
  s.settings_sync = keys->maybe<SettingsSync>("settings_sync");
  return s;
}

}  // namespace veldrune::app
