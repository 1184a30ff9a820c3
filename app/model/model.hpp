// The settings application's one view model. It owns the decoded engine state, the view of
// config.json, the transient messages shown beside controls, the request ids of commands
// still waiting for their answer, and the engine process. Everything runs on the main thread.
//
// Every second `reload` re-reads the state document and config.json, decodes a file only
// when its bytes changed, keeps the previous state when a document does not decode, and from
// a new document drives the screen flash, opens the setup wizard once, fills in default
// folder paths and shows the answers to pending commands. A change shown at once stays over
// documents the engine wrote before it read the change's command.
//
// Observable members announce each assignment through `changed`.
#pragma once

#include <QObject>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/agent_process.hpp"
#include "app/model/agent_state.hpp"
#include "app/model/app_paths.hpp"
#include "app/model/clock.hpp"
#include "app/model/command_sink.hpp"
#include "app/model/engine_notice.hpp"
#include "app/model/engine_settings.hpp"
#include "app/model/platform_hooks.hpp"

namespace veldrune::app {

class Model final : public QObject {
  Q_OBJECT
 public:
  using Seconds = std::chrono::seconds;
  using Positions = std::map<std::string, LayoutPoint>;

  // The ten transient messages, one per page or control.
  enum class Message {
    folder,
    ssh,
    computer,
    login,
    layout,
    updateEmails,
    signin,
    backup,
    deskSetting,
    desk,
    deskAdmin
  };
  // The command families whose newest request waits for its answer.
  enum class Pending {
    folder,
    ssh,
    computer,
    layout,
    backup,
    deskSetting,
    updateEmails,
    desk,
    deskAdmin
  };
  // The observable members.
  enum class Field {
    state,
    message,
    updating,
    signinBusy,
    layoutDraft,
    deskEdit,
    deskSelection,
    deskAdvanced,
    joinPaths,
    othersExpanded,
    hasRecoveredFiles,
    loginStatus,
    settings,
    showingSignIn,
    engine
  };

  struct Seams {
    AppPaths paths;
    CommandSink* commands = nullptr;
    PlatformHooks* hooks = nullptr;
    Clock* clock = nullptr;
    AgentProcess* agent = nullptr;  // none: this model never starts an engine
  };

  static constexpr Seconds kPollInterval{1};
  static constexpr Seconds kProgressTime{30};
  static constexpr Seconds kAnswerTime{6};
  static constexpr Seconds kLongAnswerTime{12};
  // An update that has not restarted the application by then did not happen.
  static constexpr Seconds kUpdateWait{180};

  explicit Model(Seams seams, QObject* parent = nullptr);

  // The application's model, made with the desktop's seams on first use.
  static Model& shared();
  // Call before the first `shared()`: that model then starts no engine and sends nothing.
  static void shareWithoutEngine();

  // Starts the engine when asked, reads both files once and polls them every second.
  void start(bool runAgent);
  // One pass of the poll.
  void reload();

  // Observable members.
  const AgentState& state() const { return state_; }
  void setState(AgentState state);
  using Change = std::function<void(AgentState&)>;
  // An optimistic change of the shown state; the next document overwrites it.
  void updateState(const Change& change);
  const std::optional<std::string>& message(Message which) const;
  void setMessage(Message which, std::optional<std::string> text);
  bool updating() const { return updating_; }
  void setUpdating(bool on);
  bool signinBusy() const { return signinBusy_; }
  void setSigninBusy(bool on);
  const std::optional<Positions>& layoutDraft() const { return layoutDraft_; }
  void setLayoutDraft(std::optional<Positions> positions);
  const std::optional<Positions>& deskEdit() const { return deskEdit_; }
  void setDeskEdit(std::optional<Positions> positions);
  const std::optional<std::string>& deskSelection() const { return deskSelection_; }
  void setDeskSelection(std::optional<std::string> key);
  bool deskAdvanced() const { return deskAdvanced_; }
  void setDeskAdvanced(bool on);
  const std::map<std::string, std::string>& joinPaths() const { return joinPaths_; }
  void setJoinPath(const std::string& folder_id, std::string path);
  bool othersExpanded() const { return othersExpanded_; }
  void setOthersExpanded(bool on);
  bool hasRecoveredFiles() const { return hasRecoveredFiles_; }
  LoginStatus loginStatus() const { return loginStatus_; }
  void setLoginStatus(LoginStatus status);
  const EngineSettings& settings() const { return settings_; }
  bool showingSignIn() const { return showingSignIn_; }
  void setShowingSignIn(bool on);
  // What the engine process is doing, with a sentence when something is wrong.
  EngineStatus engineStatus() const;
  // Whether an engine takes commands now (always without an engine to watch: snapshot mode).
  // While none does, commands are dropped and nothing is changed on screen in their place.
  bool engineAnswers() const { return !engineNotice_; }
  // What the person is told about the engine while none answers; announced as `engine`.
  const std::optional<EngineNotice>& engineNotice() const { return engineNotice_; }
  // Starts the engine again after it was quit.
  void startEngine();

  // Plain members.
  const std::optional<std::string>& pending(Pending family) const;
  void setPending(Pending family, std::optional<std::string> request_id);
  AgentProcess* agent() const { return seams_.agent; }
  PlatformHooks& hooks() const { return *seams_.hooks; }
  Clock& clock() const { return *seams_.clock; }
  const AppPaths& paths() const { return seams_.paths; }

  // Shows `text` in a message and clears it after `duration`, unless a different text
  // replaced it meanwhile.
  void flash(Message which, std::string text, Seconds duration);

  // Sends name + ":" + the fields with a new request id "rid"; returns the id. `shown`, when
  // given, is the command's change, shown at once and kept as `sendShown` keeps it.
  std::string send(const std::string& name, Json fields = Json::object(), Change shown = nullptr);
  // name + ":" + the fields, without a request id.
  static std::string commandLine(const std::string& name, const Json& fields);
  // Sends a plain command: a word, optionally followed by ":" and a value.
  void sendLine(const std::string& line);

  // This computer's name: the engine's, else the host's, else "This computer".
  std::string machineName() const;
  // This build's version.
  static std::string version();
  // The folder holds anything besides a Finder ".DS_Store".
  static bool hasFiles(const std::string& path);

  // Clipboard sharing as shown: the state document's, else config.json's.
  bool clipboardOn() const;
  // Turns clipboard sharing on or off, showing the change at once.
  void setClipboardSync(bool on);
  // Starts an update; `updating` stays set until the update section says this copy cannot
  // update itself (the engine refuses), or until the wait for the restart it brings runs out.
  void updateNow();
  // --- Actions (model_actions.cpp). Each changes what is shown at once where it says so,
  // flashes its progress, sends one command and remembers the request whose answer it shows.

  // Screens, monitor inputs and switching.
  static constexpr Seconds kLayoutWait{15};
  // The positions the Screens page and the wizard draw: the draft just sent, else the placed
  // desk monitors of the state.
  Positions deskPositions() const;
  // Sends the positions (whole millimetres) with the options, when given; an empty map clears
  // the layout instead. Without an answer within 15 s the draft is dropped and that is said.
  void saveScreens(const Positions& positions, const std::optional<Json>& options = std::nullopt);
  void clearLayout();
  void setLayoutOption(const std::string& key, const Json& value);
  void acceptLayout();
  void declineLayout();
  void switchTo(const std::string& node_id, const std::string& name);
  // That computer is on that input of a desk monitor (the engine takes the node id).
  void setPort(const std::string& node_id, const std::string& name, const DeskScreen::Input& input);
  // The input of that computer is unknown again.
  void clearPort(const std::string& node_id);
  void setPortEmpty(const DeskScreen::Input& input, const std::string& screen_key, bool empty);
  // Fields built by the advanced screen settings, sent as given.
  void setScreen(const Json& fields);
  void clearMonitorGroup();

  // Sound, keyboard and setup.
  void setSpeakers(const std::string& node_id);
  void setPlaySharedAudio(bool on);
  void setMultiPairedKeyboard(bool on);
  bool canSendSound() const;
  void setupDone();
  // Asks the engine to run setup again and shows the wizard.
  void restartSetup();
  void requestPermissions();

  // Folders.
  void share(const std::string& path);
  void join(const AgentState::OfferedFolder& folder);
  void leave(const AgentState::SyncedFolder& folder);

  // Computers.
  void setTrust(const AgentState::Computer& computer, bool tools, bool same_monitor);
  void forget(const AgentState::Computer& computer);
  void checkAgain(const AgentState::Computer& computer);

  // SSH.
  void setSsh(bool on);

  // Sharing of input and clipboard, and machine policy.
  // Sends one command per given flag, in the order share, mouse, keyboard, hide pointer;
  // nothing at all while the state has no input sharing section.
  void setInputSharing(std::optional<bool> share, std::optional<bool> mouse,
                       std::optional<bool> keyboard, std::optional<bool> hide_pointer);
  bool isLocked(const std::string& key) const;
  bool isTurnedOff(const std::string& key) const;
  bool sharingManaged() const;
  static constexpr const char* byAdmin = "Set by your administrator";

  // General page: updates, backup and settings sync.
  void setUpdates(const std::string& mode);
  void setSettingsSync(bool on);
  void exportSettings(const std::string& path);
  void importSettings(const std::string& path);

  // Switch shortcuts: the state's section, else the one made from config.json.
  AgentState::Shortcuts shortcuts() const;
  void setShortcutsEnabled(bool enabled);
  void setQuickShortcut(const std::string& keys);
  // Empty keys remove the computer's shortcut.
  void setNodeShortcut(const std::string& node_id, const std::string& keys);

  // Desks.
  static const std::array<const char*, 5> deskSettingChoices;
  void setDeskSetting(const std::string& key, int choice);
  void setDesksLocked(bool locked);
  void nameDesk(const std::string& desk_id, const std::string& name);
  // Lets a waiting computer into a desk; the engine's answer shows in the desk message.
  void admitToDesk(const std::string& at, const std::string& node_id);
  void removeFromDesk(const std::string& node_id);
  void deskApprove(const std::string& id);
  void deskDecline(const std::string& id);
  // Follows the computer offering to be the desk administrator (the site's admin change); the
  // engine's answer shows in the deskAdmin message.
  void approveDeskAdministrator(const std::string& node_id);

  // Account; progress shows in the account section the engine writes.
  void accountSignIn(const std::string& provider);
  void accountEmailCode(const std::string& email);
  void accountEmailSignIn(const std::string& email, const std::string& code);
  void accountCancel();
  void accountSignOut();
  void accountDelete();
  void setUpdateEmails(bool on);
  void closeSignIn() { setShowingSignIn(false); }

  // --- Actions on this computer (local_actions.cpp).
  // Puts "ssh ALIAS" on the clipboard; nothing unless the peer is ready.
  void copySsh(const AgentState::SshPeer& peer);
  // Puts ~/.ssh/config entries for every SSH peer with an address on the clipboard.
  void copyAllSsh();
  // The entries copyAllSsh puts on the clipboard; empty when no peer has an address.
  static std::string sshConfigEntries(const std::vector<AgentState::SshPeer>& peers);
  // Opens a terminal running ssh to the alias; an alias with other characters than letters,
  // digits, "-", "_" and "." is refused silently.
  void openTerminal(const std::string& alias);
  static bool isTerminalAlias(const std::string& alias);
  void openPrivacyPane(bool accessibility);
  // The pane of the permission the state says is missing.
  void openPrivacySettings();
  void reveal(const std::string& path);
  void refreshLogin();
  void setOpenAtLogin(bool on);
  void openLoginItems();
  // Turns typing at the login window on or off, installing its helper first when missing.
  void setSignInScreen(bool on);
  void removeSigninHelper();
  // Ends open dialogs, then quits the application.
  void quit();

  // Hooks of the windows that other parts own.
  void setWizardHost(std::function<bool()> visible, std::function<void()> show);
  void setFlashHandler(std::function<void(const std::optional<AgentState::Flash>&)> handler);

 signals:
  void changed(Model::Field field);

 private:
  void poll_later();
  void take_document(AgentState next);
  void answer_pending();
  void settle_update();
  void set_has_recovered_files(bool on);
  // Works out the engine notice again; announces it when it changed, or always.
  void follow_engine(bool announce = false);
  // Sends a request and remembers its id in the family's slot.
  void request(Pending family, const std::string& name, Json fields = Json::object(),
               Change shown = nullptr);
  // Shows `change` at once and sends `line`, whose outcome the engine's documents carry. A
  // document the engine wrote before it read the line does not undo the change: the change is
  // made again on it. The first document written after the line reached the engine replaces it.
  void sendShown(const std::string& line, Change change);
  void line_reached(std::uint64_t id);
  // Makes again, oldest first, the changes that the document being taken predates.
  void keep_held_changes(AgentState& next);
  void progress(Message which, const char* text) { flash(which, text, kProgressTime); }
  void runSigninScript(bool remove, std::function<void(HelperRun)> done);

  Seams seams_;
  AgentState state_;
  std::array<std::optional<std::string>, 11> messages_;
  bool updating_ = false;
  bool signinBusy_ = false;
  std::optional<Positions> layoutDraft_;
  std::optional<Positions> deskEdit_;
  std::optional<std::string> deskSelection_;
  bool deskAdvanced_ = false;
  std::map<std::string, std::string> joinPaths_;
  bool othersExpanded_ = false;
  bool hasRecoveredFiles_ = false;
  LoginStatus loginStatus_ = LoginStatus::notRegistered;
  EngineSettings settings_;
  bool showingSignIn_ = false;
  std::optional<EngineNotice> engineNotice_;

  // A change shown at once whose line has not reached the engine, or reached it while the
  // document on disk was `before`: documents with those bytes were written before the engine
  // read the line.
  struct Held {
    std::uint64_t id = 0;
    Change change;
    bool reached = false;
    std::optional<std::string> before;
  };
  std::vector<Held> held_;
  std::uint64_t last_held_ = 0;

  std::array<std::optional<std::string>, 9> pending_;
  std::string lastData_;
  std::string lastConfig_;
  bool watchSetup_ = false;
  bool setupShown_ = false;
  bool started_ = false;
  unsigned update_attempt_ = 0;

  std::function<bool()> wizard_visible_;
  std::function<void()> show_wizard_;
  std::function<void(const std::optional<AgentState::Flash>&)> flash_handler_;
};

}  // namespace veldrune::app
