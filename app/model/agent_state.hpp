// The application's picture of the engine: the decoded state document
// "peer-features-state.json". Every top-level member stands alone: one that is missing, null
// or fails to read takes its default, so a bad section never costs the rest of the document.
// Only text that is not JSON, or a top level that is not an object, fails the whole document.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/screen_layout.hpp"
#include "app/model/state_office.hpp"
#include "app/model/state_progress.hpp"
#include "app/model/state_records.hpp"

namespace veldrune::app {

struct AgentState {
  using Computer = state::Computer;
  using Peer = state::Peer;
  using SyncedFolder = state::SyncedFolder;
  using OfferedFolder = state::OfferedFolder;
  using SshState = state::SshState;
  using SshPeer = state::SshPeer;
  using CommandResult = state::CommandResult;
  using Permissions = state::Permissions;
  using Site = state::Site;
  using SettingsPolicy = state::SettingsPolicy;
  using SettingsSync = state::SettingsSync;
  using Update = state::Update;
  using SignIn = state::SignIn;
  using Shortcuts = state::Shortcuts;
  using InputSharing = state::InputSharing;
  using Flash = state::Flash;

  std::string node_id;
  std::string machine_name;
  std::string identity;
  std::string monitor;
  bool monitor_check = false;
  std::vector<Computer> computers;
  std::string recovered_path;
  std::vector<SyncedFolder> folders;
  std::vector<OfferedFolder> network_folders;
  std::vector<Peer> peers;
  SshState ssh;
  std::map<std::string, CommandResult> results;
  std::optional<AccountStatus> account;
  std::optional<Permissions> permissions;
  std::optional<ScreenLayout> screen_layout;
  std::optional<SetupState> setup;
  std::optional<SoundState> sound;
  std::vector<Transfer> transfers;
  std::optional<Site> site;
  std::string monitor_group_override;
  std::optional<SignIn> signin;
  std::optional<Shortcuts> shortcuts;
  std::optional<bool> clipboard_sync;
  std::optional<Update> update;
  std::optional<InputSharing> input_sharing;
  std::optional<Flash> flash;
  std::optional<SettingsPolicy> settings_policy;
  std::optional<SettingsSync> settings_sync;

  // Decodes a state document; none when the bytes are not JSON or not a JSON object.
  static std::optional<AgentState> decode(std::string_view bytes);
  // The same, from a parsed value.
  static std::optional<AgentState> from_json(const Json& value);

  bool operator==(const AgentState&) const = default;
};

}  // namespace veldrune::app
