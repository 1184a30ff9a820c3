// Every action of the model: the command lines it sends, what it shows at once, the message
// it flashes and for how long, and the request whose answer it waits for.
#include <gtest/gtest.h>

#include "app/model/model.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;
using Message = Model::Message;
using Pending = Model::Pending;

class ModelActions : public testing::ModelFixture {
 protected:
  // The lines sent, each request id written as RID.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (std::string line : commands_.lines) {
      if (auto at = line.find("\"rid\":\""); at != std::string::npos) {
        EXPECT_EQ(line.find_first_not_of("0123456789abcdef", at + 7), at + 19) << line;
        line.replace(at + 7, 12, "RID");
      }
      out.push_back(line);
    }
    return out;
  }
  std::string last_rid() const {
    const std::string& line = commands_.lines.back();
    return parse_json(line.substr(line.find(':') + 1))->at("rid").get<std::string>();
  }
  const AgentState& state() const { return model_.state(); }
};

struct Flashed {
  Message which;
  std::string text;
  std::chrono::seconds shown;
};

struct ActionCase {
  std::string name;
  std::function<void(Json&)> document;  // changes to the full fixture before the action
  std::function<void(Model&)> act;
  std::vector<std::string> lines;  // "RID": the request id
  std::optional<Flashed> flashed;  // the message and its time
  std::optional<Pending> pending;  // the slot of the request
  std::function<void(const AgentState&, const Model&, const testing::RecordingHooks&)> shown;
};

const AgentState::Computer& desk_b(const Model& m) { return m.state().computers[0]; }

TEST_F(ModelActions, EachActionSendsShowsAndWaitsAsSpecified) {
  DeskScreen::Input hdmi;
  hdmi.code = 17;
  const std::vector<ActionCase> cases = {
      // Screens, monitor inputs and switching.
      {"saveScreens rounds halves away from zero",
       nullptr,
       [](Model& m) {
         m.saveScreens({{"A", {10.5, -2.5}}});
       },
       {R"(layout_set:{"rid":"RID","screens":{"A":{"x":11,"y":-3}}})"},
       Flashed{Message::layout, "Saving\u2026", 15s},
       Pending::layout,
       [](const AgentState&, const Model& m, auto&) {
         EXPECT_EQ(m.layoutDraft(), (Model::Positions{{"A", {11, -3}}}));
       }},
      {"saveScreens with options",
       nullptr,
       [](Model& m) {
         m.saveScreens({{"A", {1, 2}}}, Json{{"corner_px", 60}});
       },
       {R"(layout_set:{"options":{"corner_px":60},"rid":"RID","screens":{"A":{"x":1,"y":2}}})"},
       Flashed{Message::layout, "Saving\u2026", 15s},
       Pending::layout,
       nullptr},
      {"saveScreens with nothing placed clears the layout",
       nullptr,
       [](Model& m) {
         m.setDeskEdit(Model::Positions{{"A", {1, 1}}});
         m.saveScreens({}, Json{{"corner_px", 60}});
       },
       {R"(layout_clear:{"rid":"RID"})"},
       Flashed{Message::layout, "Saving\u2026", 30s},
       Pending::layout,
       [](const AgentState&, const Model& m, auto&) {
         EXPECT_FALSE(m.deskEdit());
         EXPECT_FALSE(m.layoutDraft());
       }},
      {"setLayoutOption sends the option alone, keeping the engine's placements",
       nullptr,
       [](Model& m) { m.setLayoutOption("flash_on_cross", true); },
       {R"(layout_set:{"options":{"flash_on_cross":true},"rid":"RID","screens":{}})"},
       Flashed{Message::layout, "Saving\u2026", 30s},
       Pending::layout,
       [](const AgentState&, const Model& m, auto&) { EXPECT_FALSE(m.layoutDraft()); }},
      {"acceptLayout",
       nullptr,
       [](Model& m) { m.acceptLayout(); },
       {R"(layout_accept:{"rid":"RID"})"},
       std::nullopt,
       Pending::layout,
       nullptr},
      {"declineLayout",
       nullptr,
       [](Model& m) { m.declineLayout(); },
       {R"(layout_decline:{"rid":"RID"})"},
       std::nullopt,
       Pending::layout,
       nullptr},
      {"switchTo",
       nullptr,
       [](Model& m) { m.switchTo("desk-b-4d5e6f", "Desk B"); },
       {"switch_to:desk-b-4d5e6f"},
       Flashed{Message::layout, "Switching to Desk B\u2026", 6s},
       std::nullopt,
       nullptr},
      {"switchTo without a node id does nothing",
       nullptr,
       [](Model& m) { m.switchTo("", "X"); },
       {},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"setPort sends the code as text",
       nullptr,
       [&hdmi](Model& m) { m.setPort("desk-b-4d5e6f", "Desk B", hdmi); },
       {R"(port_set:{"code":"17","id":"desk-b-4d5e6f","rid":"RID"})"},
       Flashed{Message::layout, "Saving\u2026", 30s},
       Pending::layout,
       nullptr},
      {"clearPort",
       nullptr,
       [](Model& m) { m.clearPort("desk-b-4d5e6f"); },
       {R"(port_set:{"code":"0","id":"desk-b-4d5e6f","rid":"RID"})"},
       Flashed{Message::layout, "Saving\u2026", 30s},
       Pending::layout,
       nullptr},
      {"setPortEmpty sends a number and a boolean",
       nullptr,
       [&hdmi](Model& m) { m.setPortEmpty(hdmi, "DEL-4242-SN1", true); },
       {R"(port_empty:{"code":17,"empty":true,"key":"DEL-4242-SN1","rid":"RID"})"},
       std::nullopt,
       Pending::layout,
       nullptr},
      {"setScreen sends the fields as given",
       nullptr,
       [](Model& m) {
         m.setScreen({{"key", "K"}, {"reset", true}});
       },
       {R"(screen_set:{"key":"K","reset":true,"rid":"RID"})"},
       Flashed{Message::layout, "Saving\u2026", 30s},
       Pending::layout,
       nullptr},
      {"clearMonitorGroup",
       nullptr,
       [](Model& m) { m.clearMonitorGroup(); },
       {"monitor_group_clear"},
       std::nullopt,
       std::nullopt,
       nullptr},
      // Sound, keyboard and setup.
      {"setSpeakers",
       nullptr,
       [](Model& m) { m.setSpeakers("desk-b-4d5e6f"); },
       {"set_sound_speakers:desk-b-4d5e6f"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"setPlaySharedAudio",
       nullptr,
       [](Model& m) { m.setPlaySharedAudio(true); },
       {"set_play_shared_audio:true"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"setMultiPairedKeyboard",
       nullptr,
       [](Model& m) { m.setMultiPairedKeyboard(false); },
       {"set_multi_paired_keyboard:false"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"setupDone is not tracked",
       nullptr,
       [](Model& m) { m.setupDone(); },
       {R"(setup_done:{"rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"requestPermissions",
       nullptr,
       [](Model& m) { m.requestPermissions(); },
       {"request_permissions"},
       std::nullopt,
       std::nullopt,
       nullptr},
      // Folders.
      {"share",
       nullptr,
       [](Model& m) { m.share("/home/ann/Music"); },
       {R"(sync_share:{"path":"/home/ann/Music","rid":"RID"})"},
       Flashed{Message::folder, "Sharing\u2026", 30s},
       Pending::folder,
       nullptr},
      {"join takes the default path",
       nullptr,
       [](Model& m) { m.join(m.state().network_folders[0]); },
       {R"(sync_join:{"id":"f2","label":"Photos","path":"/home/ann/Photos","rel":"Pictures/Photos","rid":"RID"})"},
       Flashed{Message::folder, "Adding\u2026", 30s},
       Pending::folder,
       nullptr},
      {"join takes the chosen path",
       nullptr,
       [](Model& m) {
         m.setJoinPath("f2", "/mnt/photos");
         m.join(m.state().network_folders[0]);
       },
       {R"(sync_join:{"id":"f2","label":"Photos","path":"/mnt/photos","rel":"Pictures/Photos","rid":"RID"})"},
       Flashed{Message::folder, "Adding\u2026", 30s},
       Pending::folder,
       nullptr},
      {"leave",
       nullptr,
       [](Model& m) { m.leave(m.state().folders[0]); },
       {R"(sync_leave:{"id":"f1","rid":"RID"})"},
       std::nullopt,
       Pending::folder,
       nullptr},
      // Computers.
      {"setTrust",
       nullptr,
       [](Model& m) { m.setTrust(desk_b(m), true, false); },
       {R"(peer_trust:{"id":"desk-b-4d5e6f","monitor":"false","rid":"RID","tools":"true"})"},
       Flashed{Message::computer, "Saving\u2026", 30s},
       Pending::computer,
       nullptr},
      {"forget",
       nullptr,
       [](Model& m) { m.forget(desk_b(m)); },
       {R"(peer_forget:{"id":"desk-b-4d5e6f","rid":"RID"})"},
       std::nullopt,
       Pending::computer,
       nullptr},
      {"checkAgain",
       nullptr,
       [](Model& m) { m.checkAgain(desk_b(m)); },
       {R"(peer_check:{"id":"desk-b-4d5e6f","rid":"RID"})"},
       Flashed{Message::computer, "Checking\u2026", 30s},
       Pending::computer,
       nullptr},
      // SSH.
      {"setSsh on",
       nullptr,
       [](Model& m) { m.setSsh(true); },
       {R"(ssh_enable:{"rid":"RID"})"},
       Flashed{Message::ssh, "Turning on\u2026", 30s},
       Pending::ssh,
       nullptr},
      {"setSsh off",
       nullptr,
       [](Model& m) { m.setSsh(false); },
       {R"(ssh_disable:{"rid":"RID"})"},
       Flashed{Message::ssh, "Turning off\u2026", 30s},
       Pending::ssh,
       nullptr},
      // Sharing of input and clipboard.
      {"setClipboardSync",
       nullptr,
       [](Model& m) { m.setClipboardSync(false); },
       {"set_clipboard_sync:false"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, const Model& m, auto&) {
         EXPECT_EQ(s.clipboard_sync, false);
         EXPECT_FALSE(m.settings().clipboard);
       }},
      {"setInputSharing with one flag sends one command",
       nullptr,
       [](Model& m) { m.setInputSharing(false, std::nullopt, std::nullopt, std::nullopt); },
       {"set_share_input:false"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) {
         EXPECT_EQ(s.input_sharing, (AgentState::InputSharing{false, true, false, true}));
       }},
      {"setInputSharing with every flag keeps their order",
       nullptr,
       [](Model& m) { m.setInputSharing(true, false, true, false); },
       {"set_share_input:true", "set_accept_mouse:false", "set_accept_keyboard:true",
        "set_hide_pointer:false"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) {
         EXPECT_EQ(s.input_sharing, (AgentState::InputSharing{true, false, true, false}));
       }},
      {"setInputSharing without its section does nothing",
       [](Json& d) { d.erase("input_sharing"); },
       [](Model& m) { m.setInputSharing(false, false, false, false); },
       {},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) { EXPECT_FALSE(s.input_sharing); }},
      // General page.
      {"setUpdates",
       nullptr,
       [](Model& m) { m.setUpdates("off"); },
       {"set_updates:off"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) { EXPECT_EQ(s.update->mode, "off"); }},
      {"setUpdates without an update section shows nothing",
       [](Json& d) { d.erase("update"); },
       [](Model& m) { m.setUpdates("off"); },
       {"set_updates:off"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) { EXPECT_FALSE(s.update); }},
      {"updateNow",
       nullptr,
       [](Model& m) { m.updateNow(); },
       {"update_now"},
       std::nullopt,
       std::nullopt,
       [](auto&, const Model& m, auto&) { EXPECT_TRUE(m.updating()); }},
      {"setSettingsSync is not tracked",
       nullptr,
       [](Model& m) { m.setSettingsSync(true); },
       {R"(set_settings_sync:{"label":"on","rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) { EXPECT_TRUE(s.settings_sync->on); }},
      {"exportSettings",
       nullptr,
       [](Model& m) { m.exportSettings("/tmp/b.json"); },
       {R"(export_settings:{"path":"/tmp/b.json","rid":"RID"})"},
       Flashed{Message::backup, "Backing up\u2026", 30s},
       Pending::backup,
       nullptr},
      {"importSettings",
       nullptr,
       [](Model& m) { m.importSettings("/tmp/b.json"); },
       {R"(import_settings:{"path":"/tmp/b.json","rid":"RID"})"},
       Flashed{Message::backup, "Restoring\u2026", 30s},
       Pending::backup,
       nullptr},
      // Switch shortcuts.
      {"setShortcutsEnabled",
       nullptr,
       [](Model& m) { m.setShortcutsEnabled(false); },
       {R"(set_shortcuts:{"enabled":false})"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) {
         EXPECT_EQ(s.shortcuts,
                   (AgentState::Shortcuts{false, "Ctrl+Alt+S", {{"desk-b-4d5e6f", "Ctrl+Alt+2"}}}));
       }},
      {"setShortcutsEnabled without the section starts from config.json",
       [](Json& d) { d.erase("shortcuts"); },
       [](Model& m) { m.setShortcutsEnabled(false); },
       {R"(set_shortcuts:{"enabled":false})"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) {
         EXPECT_EQ(s.shortcuts, (AgentState::Shortcuts{false, "Ctrl+Alt+S", {}}));
       }},
      {"setQuickShortcut",
       nullptr,
       [](Model& m) { m.setQuickShortcut("Ctrl+Alt+Q"); },
       {R"(set_shortcuts:{"quick":"Ctrl+Alt+Q"})"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) { EXPECT_EQ(s.shortcuts->quick, "Ctrl+Alt+Q"); }},
      {"setNodeShortcut with empty keys removes the entry",
       nullptr,
       [](Model& m) { m.setNodeShortcut("desk-b-4d5e6f", ""); },
       {R"(set_shortcuts:{"hotkey":"","node":"desk-b-4d5e6f"})"},
       std::nullopt,
       std::nullopt,
       [](const AgentState& s, auto&, auto&) { EXPECT_TRUE(s.shortcuts->nodes.empty()); }},
      // Desks.
      {"setDeskSetting each computer decides",
       nullptr,
       [](Model& m) { m.setDeskSetting("AllowSsh", 0); },
       {R"(site_setting:{"id":"AllowSsh","label":"","monitor":"none","rid":"RID"})"},
       Flashed{Message::deskSetting, "Saving\u2026", 30s},
       Pending::deskSetting,
       [](const AgentState& s, auto&, auto&) {
         const auto& entry = (*s.site->admin->settings)[1];
         EXPECT_EQ(entry.mode, "none");
         EXPECT_TRUE(entry.value);
       }},
      {"setDeskSetting always off",
       nullptr,
       [](Model& m) { m.setDeskSetting("EnableSmartClipboard", 4); },
       {R"(site_setting:{"id":"EnableSmartClipboard","label":"false","monitor":"locked","rid":"RID"})"},
       Flashed{Message::deskSetting, "Saving\u2026", 30s},
       Pending::deskSetting,
       [](const AgentState& s, auto&, auto&) {
         const auto& entry = (*s.site->admin->settings)[0];
         EXPECT_EQ(entry.mode, "locked");
         EXPECT_FALSE(entry.value);
       }},
      {"setDesksLocked",
       nullptr,
       [](Model& m) { m.setDesksLocked(true); },
       {R"(site_set:{"monitor":"true","rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"nameDesk",
       nullptr,
       [](Model& m) { m.nameDesk("desk-1", "Front"); },
       {R"(site_name:{"id":"desk-1","label":"Front","rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"admitToDesk",
       nullptr,
       [](Model& m) { m.admitToDesk("desk-a-1a2b3c", "new-1"); },
       {R"(site_admit:{"id":"desk-a-1a2b3c","label":"new-1","rid":"RID"})"},
       Flashed{Message::desk, "Letting in\u2026", 30s},
       Pending::desk,
       nullptr},
      {"removeFromDesk",
       nullptr,
       [](Model& m) { m.removeFromDesk("new-1"); },
       {R"(site_remove:{"id":"new-1","rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"deskApprove",
       nullptr,
       [](Model& m) { m.deskApprove("new-1"); },
       {R"(desk_approve:{"id":"new-1","rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"approveDeskAdministrator",
       nullptr,
       [](Model& m) { m.approveDeskAdministrator("x-1"); },
       {R"(desk_admin_approve:{"id":"x-1","rid":"RID"})"},
       Flashed{Message::deskAdmin, "Saving\u2026", 30s},
       Pending::deskAdmin,
       nullptr},
      {"deskDecline",
       nullptr,
       [](Model& m) { m.deskDecline("new-1"); },
       {R"(desk_decline:{"id":"new-1","rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      // Account.
      {"accountSignIn",
       nullptr,
       [](Model& m) { m.accountSignIn("google"); },
       {R"(account_signin:{"id":"google","rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"accountEmailCode",
       nullptr,
       [](Model& m) { m.accountEmailCode("ann@example.org"); },
       {R"(account_email_code:{"id":"ann@example.org","rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"accountEmailSignIn",
       nullptr,
       [](Model& m) { m.accountEmailSignIn("ann@example.org", "123456"); },
       {R"(account_email_signin:{"id":"ann@example.org","label":"123456","rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"accountCancel",
       nullptr,
       [](Model& m) { m.accountCancel(); },
       {R"(account_cancel:{"rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"accountSignOut",
       nullptr,
       [](Model& m) { m.accountSignOut(); },
       {R"(account_signout:{"rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"accountDelete",
       nullptr,
       [](Model& m) { m.accountDelete(); },
       {R"(account_delete:{"rid":"RID"})"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"setUpdateEmails",
       nullptr,
       [](Model& m) {
         m.flash(Message::updateEmails, "Couldn't save.", 12s);
         m.setUpdateEmails(false);
       },
       {R"(account_update_emails:{"id":"false","rid":"RID"})"},
       std::nullopt,
       Pending::updateEmails,
       [](const AgentState& s, const Model& m, auto&) {
         EXPECT_EQ(s.account->update_emails, false);
         EXPECT_FALSE(m.message(Message::updateEmails));
       }},
      // On this computer.
      {"copySsh of a ready peer",
       nullptr,
       [](Model& m) { m.copySsh(m.state().ssh.peers[0]); },
       {},
       Flashed{Message::ssh, "Copied: ssh desk-b", 6s},
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.clipboard, "ssh desk-b");
       }},
      {"copySsh of a peer that is not ready does nothing",
       [](Json& d) { d["ssh"]["peers"][0]["ready"] = false; },
       [](Model& m) { m.copySsh(m.state().ssh.peers[0]); },
       {},
       std::nullopt,
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) { EXPECT_EQ(h.clipboard, ""); }},
      {"copyAllSsh",
       nullptr,
       [](Model& m) { m.copyAllSsh(); },
       {},
       Flashed{Message::ssh, "Copied 1 entry for ~/.ssh/config.", 6s},
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.clipboard, "Host desk-b\n    HostName 192.0.2.12\n    User ann\n");
       }},
      {"copyAllSsh of two peers",
       [](Json& d) { d["ssh"]["peers"].push_back(d["ssh"]["peers"][0]); },
       [](Model& m) { m.copyAllSsh(); },
       {},
       Flashed{Message::ssh, "Copied 2 entries for ~/.ssh/config.", 6s},
       std::nullopt,
       nullptr},
      {"copyAllSsh with no address leaves the clipboard",
       [](Json& d) { d["ssh"]["peers"][0]["address"] = ""; },
       [](Model& m) { m.copyAllSsh(); },
       {},
       Flashed{Message::ssh, "Nothing to copy yet.", 6s},
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) { EXPECT_EQ(h.clipboard, ""); }},
      {"openTerminal",
       nullptr,
       [](Model& m) { m.openTerminal("desk-b"); },
       {},
       std::nullopt,
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.calls, std::vector<std::string>{"terminal desk-b"});
       }},
      {"openPrivacyPane",
       nullptr,
       [](Model& m) { m.openPrivacyPane(true); },
       {},
       std::nullopt,
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.calls, std::vector<std::string>{"privacy accessibility"});
       }},
      {"openPrivacySettings with no permissions section",
       [](Json& d) { d.erase("permissions"); },
       [](Model& m) { m.openPrivacySettings(); },
       {},
       std::nullopt,
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.calls, std::vector<std::string>{"privacy input monitoring"});
       }},
      {"openPrivacySettings with accessibility missing",
       [](Json& d) { d["permissions"]["accessibility"] = false; },
       [](Model& m) { m.openPrivacySettings(); },
       {},
       std::nullopt,
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.calls, std::vector<std::string>{"privacy accessibility"});
       }},
      {"reveal",
       nullptr,
       [](Model& m) { m.reveal("/home/ann/Projects"); },
       {},
       std::nullopt,
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.calls, std::vector<std::string>{"reveal /home/ann/Projects"});
       }},
      {"setOpenAtLogin",
       nullptr,
       [](Model& m) { m.setOpenAtLogin(true); },
       {},
       std::nullopt,
       std::nullopt,
       [](auto&, const Model& m, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.calls, std::vector<std::string>{"login on"});
         EXPECT_EQ(m.loginStatus(), LoginStatus::enabled);
       }},
      {"openLoginItems",
       nullptr,
       [](Model& m) { m.openLoginItems(); },
       {},
       std::nullopt,
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.calls, std::vector<std::string>{"login items"});
       }},
      {"setSignInScreen off",
       nullptr,
       [](Model& m) { m.setSignInScreen(false); },
       {"set_sign_in_screen:false"},
       std::nullopt,
       std::nullopt,
       nullptr},
      {"setSignInScreen on with the helper installed",
       [](Json& d) { d["signin"]["helper"] = "installed"; },
       [](Model& m) { m.setSignInScreen(true); },
       {"set_sign_in_screen:true"},
       std::nullopt,
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) { EXPECT_TRUE(h.calls.empty()); }},
      {"quit",
       nullptr,
       [](Model& m) { m.quit(); },
       {},
       std::nullopt,
       std::nullopt,
       [](auto&, auto&, const testing::RecordingHooks& h) {
         EXPECT_EQ(h.calls, std::vector<std::string>{"quit"});
       }},
  };

  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.lines.clear();
    hooks_.calls.clear();
    hooks_.clipboard.clear();
    hooks_.login = LoginStatus::notRegistered;
    model_.setLayoutDraft(std::nullopt);
    model_.refreshLogin();
    for (Pending p :
         {Pending::folder, Pending::ssh, Pending::computer, Pending::layout, Pending::backup,
          Pending::deskSetting, Pending::updateEmails, Pending::desk, Pending::deskAdmin}) {
      model_.setPending(p, std::nullopt);
    }
    load(c.document);

    c.act(model_);
    EXPECT_EQ(lines(), c.lines);
    for (Pending p :
         {Pending::folder, Pending::ssh, Pending::computer, Pending::layout, Pending::backup,
          Pending::deskSetting, Pending::updateEmails, Pending::desk, Pending::deskAdmin}) {
      if (c.pending == p) {
        EXPECT_EQ(model_.pending(p), last_rid());
      } else {
        EXPECT_FALSE(model_.pending(p)) << static_cast<int>(p);
      }
    }
    if (c.shown) c.shown(state(), model_, hooks_);
    if (c.flashed) {
      EXPECT_EQ(model_.message(c.flashed->which), c.flashed->text);
      clock_.advance(c.flashed->shown - 1ms);
      EXPECT_EQ(model_.message(c.flashed->which), c.flashed->text);
      clock_.advance(1ms);
      EXPECT_NE(model_.message(c.flashed->which), c.flashed->text);
    }
    clock_.advance(60s);  // every flash and time-out of this case is over
  }
}

TEST_F(ModelActions, TheLayoutWaitsFifteenSecondsForItsOwnAnswerOnly) {
  load();
  model_.saveScreens({{"A", {1, 1}}});
  std::string first = last_rid();
  clock_.advance(10s);
  model_.saveScreens({{"A", {2, 2}}});
  clock_.advance(5s);  // the first request's time-out finds the second one pending
  EXPECT_EQ(model_.layoutDraft(), (Model::Positions{{"A", {2, 2}}}));
  EXPECT_EQ(model_.message(Message::layout), "Saving\u2026");
  EXPECT_NE(model_.pending(Pending::layout), first);
  clock_.advance(10s);
  EXPECT_FALSE(model_.layoutDraft());
  EXPECT_FALSE(model_.pending(Pending::layout));
  EXPECT_EQ(model_.message(Message::layout), "The screen layout was not saved.");
  clock_.advance(6s);
  EXPECT_FALSE(model_.message(Message::layout));

  // Answered in time: no time-out message, the draft ends with the answer.
  model_.saveScreens({{"A", {3, 3}}});
  std::string rid = last_rid();
  load([&rid](Json& d) {
    d["results"][rid] = {{"ok", true}, {"message", "Saved."}, {"at_utc", "x"}};
  });
  EXPECT_FALSE(model_.layoutDraft());
  clock_.advance(15s);
  EXPECT_NE(model_.message(Message::layout), "The screen layout was not saved.");
}

TEST_F(ModelActions, TheDraftIsWhatTheEditorShowsUntilTheEngineAnswers) {
  load();
  EXPECT_EQ(model_.deskPositions(), (Model::Positions{{"DEL-4242-SN1", {0, 0}}}));
  model_.saveScreens({{"DEL-4242-SN1", {10.4, 0}}});
  EXPECT_EQ(model_.deskPositions(), (Model::Positions{{"DEL-4242-SN1", {10, 0}}}));
  load([](Json& d) { d["screen_layout"]["desk"]["screens"][0]["placed"] = false; });
  EXPECT_EQ(model_.deskPositions(), (Model::Positions{{"DEL-4242-SN1", {10, 0}}}));
  model_.setLayoutDraft(std::nullopt);
  EXPECT_TRUE(model_.deskPositions().empty());
}

TEST_F(ModelActions, RestartingSetupShowsTheWizard) {
  int shown = 0;
  model_.setWizardHost([] { return false; }, [&shown] { ++shown; });
  model_.restartSetup();
  EXPECT_EQ(lines(), std::vector<std::string>{R"(setup_restart:{"rid":"RID"})"});
  EXPECT_EQ(shown, 1);
}

TEST_F(ModelActions, SshConfigEntriesLeaveOutWhatIsNotKnown) {
  auto peer = [](std::optional<std::string> user, std::optional<std::string> address,
                 std::optional<std::int64_t> port) {
    AgentState::SshPeer p;
    p.alias = "box";
    p.user = std::move(user);
    p.address = std::move(address);
    p.port = port;
    return p;
  };
  struct Case {
    AgentState::SshPeer peer;
    std::string entry;
  };
  const Case cases[] = {
      {peer("Ann Lee", "10.0.0.2", 2222),
       "Host box\n    HostName 10.0.0.2\n    User \"Ann Lee\"\n    Port 2222\n"},
      {peer("", "10.0.0.2", 22), "Host box\n    HostName 10.0.0.2\n"},
      {peer(std::nullopt, "10.0.0.2", std::nullopt), "Host box\n    HostName 10.0.0.2\n"},
      {peer("ann", std::nullopt, 2222), ""},
      {peer("ann", "", 2222), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Model::sshConfigEntries({c.peer}), c.entry) << c.entry;
  }
}

TEST_F(ModelActions, TerminalAliasesAreLettersDigitsAndThreeMarks) {
  struct Case {
    std::string alias;
    bool ok;
  };
  const Case cases[] = {
      {"desk-b", true},
      {"box_2.lan", true},
      {"ноут-1", true},
      {"", true},
      {"a b", false},
      {"a;b", false},
      {"-oProxyCommand=x", false},
      {std::string("a\xff"), false},
      {"a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Model::isTerminalAlias(c.alias), c.ok) << c.alias;
  model_.openTerminal("a b");
  EXPECT_TRUE(hooks_.calls.empty());
}

TEST_F(ModelActions, TheLoginWindowHelperRunsOnceAndSaysWhyItFailed) {
  load();  // its helper is "missing"
  struct Case {
    std::function<void(Model&)> act;
    HelperRun how;
    std::vector<std::string> lines;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {[](Model& m) { m.setSignInScreen(true); },
       HelperRun::ok,
       {"set_sign_in_screen:true"},
       std::nullopt},
      {[](Model& m) { m.setSignInScreen(true); },
       HelperRun::declined,
       {},
       "Not turned on: the system didn't give approval."},
      {[](Model& m) { m.setSignInScreen(true); },
       HelperRun::missing,
       {},
       "Not turned on: the helper's install script is missing from this installation."},
      {[](Model& m) { m.removeSigninHelper(); },
       HelperRun::ok,
       {"set_sign_in_screen:false"},
       std::nullopt},
      {[](Model& m) { m.removeSigninHelper(); },
       HelperRun::declined,
       {},
       "Not removed: the system didn't give approval."},
      {[](Model& m) { m.removeSigninHelper(); },
       HelperRun::missing,
       {},
       "Not removed: the helper's install script is missing from this installation."},
  };
  for (const Case& c : cases) {
    commands_.lines.clear();
    hooks_.calls.clear();
    model_.setMessage(Message::signin, "old");
    c.act(model_);
    EXPECT_FALSE(model_.message(Message::signin));
    EXPECT_TRUE(model_.signinBusy());
    // A second request while the script runs changes nothing but the message.
    model_.setMessage(Message::signin, "old");
    c.act(model_);
    EXPECT_FALSE(model_.message(Message::signin));
    EXPECT_EQ(hooks_.calls.size(), 1u);
    EXPECT_TRUE(commands_.lines.empty());

    hooks_.finish_helper(c.how);
    EXPECT_FALSE(model_.signinBusy());
    EXPECT_EQ(commands_.lines, c.lines);
    EXPECT_EQ(model_.message(Message::signin), c.message);
    clock_.advance(60s);  // no timer clears it
    EXPECT_EQ(model_.message(Message::signin), c.message);
  }
}

TEST_F(ModelActions, ALoginItemErrorIsShownForSixSecondsAndTheStatusReadAgain) {
  hooks_.login_error = "Couldn't write /x/veldrune.desktop: Permission denied.";
  hooks_.login = LoginStatus::enabled;
  model_.setOpenAtLogin(false);
  EXPECT_EQ(model_.message(Message::login), hooks_.login_error);
  EXPECT_EQ(model_.loginStatus(), LoginStatus::enabled);
  clock_.advance(6s);
  EXPECT_FALSE(model_.message(Message::login));
}

TEST_F(ModelActions, PolicyLocksAreReadFromTheSettingsPolicy) {
  load();
  EXPECT_TRUE(model_.isLocked("AllowSsh"));
  EXPECT_TRUE(model_.isTurnedOff("AllowSsh"));
  EXPECT_FALSE(model_.isLocked("EnableSmartClipboard"));  // only a starting value
  EXPECT_FALSE(model_.isTurnedOff("Missing"));
  EXPECT_FALSE(model_.sharingManaged());
  load([](Json& d) {
    d["settings_policy"]["settings"]["HideInactivePointer"] = {{"value", true}, {"locked", true}};
  });
  EXPECT_TRUE(model_.sharingManaged());
  EXPECT_FALSE(model_.isTurnedOff("HideInactivePointer"));
}

}  // namespace
}  // namespace veldrune::app
