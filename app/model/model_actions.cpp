// The commands every page of the application sends to the engine. Each action shows its
// change at once where that is safe to guess, flashes its progress, sends exactly one command
// (`setInputSharing` one per flag) and remembers the request whose answer its page shows.
#include <algorithm>

#include "app/model/model.hpp"
#include "app/screens/desk_layout.hpp"

namespace veldrune::app {

namespace {

constexpr const char* kSaving = "Saving\u2026";
constexpr const char* kLettingIn = "Letting in\u2026";

const char* flag_text(bool on) { return on ? "true" : "false"; }

}  // namespace

const std::array<const char*, 5> Model::deskSettingChoices = {
    "Each computer decides", "On to start with", "Off to start with", "Always on", "Always off"};

void Model::request(Pending family, const std::string& name, Json fields, Change shown) {
  setPending(family, send(name, std::move(fields), std::move(shown)));
}

// --- Screens, monitor inputs and switching

Model::Positions Model::deskPositions() const {
  if (layoutDraft_) return *layoutDraft_;
  Positions positions;
  if (!state_.screen_layout) return positions;
  for (const DeskScreen& screen : state_.screen_layout->desk.screens) {
    if (screen.placed) positions[screen.key] = {screen.x_mm, screen.y_mm};
  }
  return positions;
}

void Model::saveScreens(const Positions& positions, const std::optional<Json>& options) {
  if (positions.empty()) return clearLayout();
  Positions rounded;
  for (const auto& [key, point] : positions) {
    rounded[key] = {static_cast<double>(whole_mm(point.x)), static_cast<double>(whole_mm(point.y))};
  }
  setLayoutDraft(rounded);
  progress(Message::layout, kSaving);
  std::string id = send("layout_set", DeskLayout::setFields(rounded, options));
  setPending(Pending::layout, id);
  seams_.clock->after(kLayoutWait, this, [this, id] {
    if (pending(Pending::layout) != id) return;  // answered, or a newer request took the slot
    setPending(Pending::layout, std::nullopt);
    setLayoutDraft(std::nullopt);
    flash(Message::layout, "The screen layout was not saved.", kAnswerTime);
  });
}

void Model::clearLayout() {
  setLayoutDraft(std::nullopt);
  setDeskEdit(std::nullopt);
  progress(Message::layout, kSaving);
  request(Pending::layout, "layout_clear");
}

void Model::setLayoutOption(const std::string& key, const Json& value) {
  // The option alone: with no screen positions the engine keeps every placement as it stands
  // there now, so a change made on another computer since the last poll is not overwritten.
  progress(Message::layout, kSaving);
  request(Pending::layout, "layout_set", DeskLayout::setFields({}, Json{{key, value}}));
}

void Model::acceptLayout() { request(Pending::layout, "layout_accept"); }

void Model::declineLayout() { request(Pending::layout, "layout_decline"); }

void Model::switchTo(const std::string& node_id, const std::string& name) {
  if (node_id.empty()) return;
  sendLine("switch_to:" + node_id);
  flash(Message::layout, "Switching to " + name + "\u2026", kAnswerTime);
}

void Model::setPort(const std::string& node_id, const std::string&,
                    const DeskScreen::Input& input) {
  progress(Message::layout, kSaving);
  request(Pending::layout, "port_set", {{"id", node_id}, {"code", std::to_string(input.code)}});
}

void Model::clearPort(const std::string& node_id) {
  progress(Message::layout, kSaving);
  request(Pending::layout, "port_set", {{"id", node_id}, {"code", "0"}});
}

void Model::setPortEmpty(const DeskScreen::Input& input, const std::string& screen_key,
                         bool empty) {
  // The layout words read JSON values: the code is a number and the flag a boolean here.
  request(Pending::layout, "port_empty",
          {{"key", screen_key}, {"code", input.code}, {"empty", empty}});
}

void Model::setScreen(const Json& fields) {
  progress(Message::layout, kSaving);
  request(Pending::layout, "screen_set", fields);
}

void Model::clearMonitorGroup() { sendLine("monitor_group_clear"); }

// --- Sound, keyboard and setup

void Model::setSpeakers(const std::string& node_id) { sendLine("set_sound_speakers:" + node_id); }

void Model::setPlaySharedAudio(bool on) {
  sendLine(std::string("set_play_shared_audio:") + flag_text(on));
}

void Model::setMultiPairedKeyboard(bool on) {
  sendLine(std::string("set_multi_paired_keyboard:") + flag_text(on));
}

bool Model::canSendSound() const { return seams_.hooks->can_send_sound(); }

void Model::setupDone() { send("setup_done"); }

void Model::restartSetup() {
  send("setup_restart");
  if (show_wizard_) show_wizard_();
}

void Model::requestPermissions() { sendLine("request_permissions"); }

// --- Folders

void Model::share(const std::string& path) {
  progress(Message::folder, "Sharing\u2026");
  request(Pending::folder, "sync_share", {{"path", path}});
}

void Model::join(const AgentState::OfferedFolder& folder) {
  auto chosen = joinPaths_.find(folder.id);
  const std::string& path = chosen != joinPaths_.end() ? chosen->second : folder.default_path;
  progress(Message::folder, "Adding\u2026");
  request(Pending::folder, "sync_join",
          {{"id", folder.id}, {"label", folder.label}, {"rel", folder.rel}, {"path", path}});
}

void Model::leave(const AgentState::SyncedFolder& folder) {
  request(Pending::folder, "sync_leave", {{"id", folder.id}});
}

// --- Computers

void Model::setTrust(const AgentState::Computer& computer, bool tools, bool same_monitor) {
  progress(Message::computer, kSaving);
  request(Pending::computer, "peer_trust",
          {{"id", computer.node_id},
           {"tools", flag_text(tools)},
           {"monitor", flag_text(same_monitor)}});
}

void Model::forget(const AgentState::Computer& computer) {
  request(Pending::computer, "peer_forget", {{"id", computer.node_id}});
}

void Model::checkAgain(const AgentState::Computer& computer) {
  progress(Message::computer, "Checking\u2026");
  request(Pending::computer, "peer_check", {{"id", computer.node_id}});
}

// --- SSH

void Model::setSsh(bool on) {
  progress(Message::ssh, on ? "Turning on\u2026" : "Turning off\u2026");
  request(Pending::ssh, on ? "ssh_enable" : "ssh_disable");
}

// --- Sharing of input and clipboard, machine policy

void Model::setInputSharing(std::optional<bool> share, std::optional<bool> mouse,
                            std::optional<bool> keyboard, std::optional<bool> hide_pointer) {
  if (!state_.input_sharing) return;
  struct Flag {
    std::optional<bool> value;
    const char* word;
    bool AgentState::InputSharing::*member;
  };
  const Flag flags[] = {
      {share, "set_share_input:", &AgentState::InputSharing::share},
      {mouse, "set_accept_mouse:", &AgentState::InputSharing::accept_mouse},
      {keyboard, "set_accept_keyboard:", &AgentState::InputSharing::accept_keyboard},
      {hide_pointer, "set_hide_pointer:", &AgentState::InputSharing::hide_pointer},
  };
  for (const Flag& flag : flags) {
    if (!flag.value) continue;
    sendShown(flag.word + std::string(flag_text(*flag.value)),
              [member = flag.member, on = *flag.value](AgentState& s) {
                if (s.input_sharing) (*s.input_sharing).*member = on;
              });
  }
}

bool Model::isLocked(const std::string& key) const {
  if (!state_.settings_policy) return false;
  auto rule = state_.settings_policy->settings.find(key);
  return rule != state_.settings_policy->settings.end() && rule->second.locked;
}

bool Model::isTurnedOff(const std::string& key) const {
  if (!state_.settings_policy) return false;
  auto rule = state_.settings_policy->settings.find(key);
  return rule != state_.settings_policy->settings.end() && rule->second.locked &&
         !rule->second.value;
}

bool Model::sharingManaged() const {
  for (const char* key :
       {"ShareLocalInput", "AllowRemoteMouseControl", "AllowRemoteKeyboardControl",
        "EnableSmartClipboard", "PlaySharedAudioHere", "HideInactivePointer"}) {
    if (isLocked(key)) return true;
  }
  return false;
}

// --- General page

void Model::setUpdates(const std::string& mode) {
  sendShown("set_updates:" + mode, [mode](AgentState& s) {
    if (s.update) s.update->mode = mode;
  });
}

void Model::setSettingsSync(bool on) {
  send("set_settings_sync", {{"label", on ? "on" : "off"}}, [on](AgentState& s) {
    if (s.settings_sync) s.settings_sync->on = on;
  });
}

void Model::exportSettings(const std::string& path) {
  progress(Message::backup, "Backing up\u2026");
  request(Pending::backup, "export_settings", {{"path", path}});
}

void Model::importSettings(const std::string& path) {
  progress(Message::backup, "Restoring\u2026");
  request(Pending::backup, "import_settings", {{"path", path}});
}

// --- Switch shortcuts

AgentState::Shortcuts Model::shortcuts() const {
  if (state_.shortcuts) return *state_.shortcuts;
  return {settings_.hotkeys, settings_.quickSwitch, settings_.nodeHotkeys};
}

void Model::setShortcutsEnabled(bool enabled) {
  AgentState::Shortcuts next = shortcuts();
  next.enabled = enabled;
  sendShown(commandLine("set_shortcuts", {{"enabled", enabled}}),
            [next](AgentState& s) { s.shortcuts = next; });
}

void Model::setQuickShortcut(const std::string& keys) {
  AgentState::Shortcuts next = shortcuts();
  next.quick = keys;
  sendShown(commandLine("set_shortcuts", {{"quick", keys}}),
            [next](AgentState& s) { s.shortcuts = next; });
}

void Model::setNodeShortcut(const std::string& node_id, const std::string& keys) {
  AgentState::Shortcuts next = shortcuts();
  if (keys.empty()) {
    next.nodes.erase(node_id);
  } else {
    next.nodes[node_id] = keys;
  }
  sendShown(commandLine("set_shortcuts", {{"hotkey", keys}, {"node", node_id}}),
            [next](AgentState& s) { s.shortcuts = next; });
}

// --- Desks

void Model::setDeskSetting(const std::string& key, int choice) {
  struct Mode {
    const char* mode;
    const char* value;
  };
  static constexpr Mode kModes[] = {{"none", ""},
                                    {"default", "true"},
                                    {"default", "false"},
                                    {"locked", "true"},
                                    {"locked", "false"}};
  const Mode& mode = kModes[choice >= 1 && choice <= 4 ? choice : 0];
  bool shown_value = choice != 2 && choice != 4;
  progress(Message::deskSetting, kSaving);
  request(Pending::deskSetting, "site_setting",
          {{"id", key}, {"label", mode.value}, {"monitor", mode.mode}},
          [key, shown_mode = std::string(mode.mode), shown_value](AgentState& s) {
            if (!s.site || !s.site->admin || !s.site->admin->settings) return;
            auto& settings = *s.site->admin->settings;
            auto entry = std::ranges::find(settings, key, &AgentState::Site::Setting::key);
            if (entry == settings.end()) return;
            entry->mode = shown_mode;
            entry->value = shown_value;
          });
}

void Model::setDesksLocked(bool locked) { send("site_set", {{"monitor", flag_text(locked)}}); }

void Model::nameDesk(const std::string& desk_id, const std::string& name) {
  send("site_name", {{"id", desk_id}, {"label", name}});
}

void Model::admitToDesk(const std::string& at, const std::string& node_id) {
  // The engine refuses a computer it cannot reach; the person sees why.
  progress(Message::desk, kLettingIn);
  request(Pending::desk, "site_admit", {{"id", at}, {"label", node_id}});
}

void Model::removeFromDesk(const std::string& node_id) { send("site_remove", {{"id", node_id}}); }

void Model::deskApprove(const std::string& id) { send("desk_approve", {{"id", id}}); }

void Model::deskDecline(const std::string& id) { send("desk_decline", {{"id", id}}); }

void Model::approveDeskAdministrator(const std::string& node_id) {
  progress(Message::deskAdmin, kSaving);
  request(Pending::deskAdmin, "desk_admin_approve", {{"id", node_id}});
}

// --- Account

void Model::accountSignIn(const std::string& provider) {
  send("account_signin", {{"id", provider}});
}

void Model::accountEmailCode(const std::string& email) {
  send("account_email_code", {{"id", email}});
}

void Model::accountEmailSignIn(const std::string& email, const std::string& code) {
  send("account_email_signin", {{"id", email}, {"label", code}});
}

void Model::accountCancel() { send("account_cancel"); }

void Model::accountSignOut() { send("account_signout"); }

void Model::accountDelete() { send("account_delete"); }

void Model::setUpdateEmails(bool on) {
  setMessage(Message::updateEmails, std::nullopt);
  request(Pending::updateEmails, "account_update_emails", {{"id", flag_text(on)}},
          [on](AgentState& s) {
            if (s.account) s.account->update_emails = on;
          });
}

}  // namespace veldrune::app
