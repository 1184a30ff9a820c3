// The settings application's one view model. It owns the decoded engine state, the view of
// config.json, the transient messages shown beside controls, the request ids of commands
// still waiting for their answer, and the engine process. Everything runs on the main thread.
//
// Every second `reload` re-reads the state document and config.json, decodes a file only
// when its bytes changed, keeps the previous state when a document does not decode, and from
// a new document drives the screen flash, opens the setup wizard once, fills in default
// folder paths and shows the answers to pending commands.
//
// Observable members announce each assignment through `changed`.
#pragma once

#include <QObject>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/model/agent_process.hpp"
#include "app/model/agent_state.hpp"
#include "app/model/app_paths.hpp"
#include "app/model/clock.hpp"
#include "app/model/command_sink.hpp"
#include "app/model/engine_settings.hpp"
#include "app/model/platform_hooks.hpp"

namespace veldrune::app {

class Model final : public QObject {
  Q_OBJECT
 public:
  using Seconds = std::chrono::seconds;
  using Positions = std::map<std::string, LayoutPoint>;

  // The nine transient messages, one per page or control.
  enum class Message {
    folder,
    ssh,
    computer,
    login,
    layout,
    updateEmails,
    signin,
    backup,
    deskSetting
  };
  // The command families whose newest request waits for its answer.
  enum class Pending { folder, ssh, computer, layout, backup, deskSetting, updateEmails };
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

  // Starts the engine when asked, reads both files once and polls them every second.
  void start(bool runAgent);
  // One pass of the poll.
  void reload();

  // Observable members.
  const AgentState& state() const { return state_; }
  void setState(AgentState state);
  // An optimistic change of the shown state; the next document overwrites it.
  void updateState(const std::function<void(AgentState&)>& change);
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

  // Sends name + ":" + the fields with a new request id "rid"; returns the id.
  std::string send(const std::string& name, Json fields = Json::object());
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
  // That computer is on that input of a desk monitor (the engine takes the node id).
  void setPort(const std::string& node_id, const std::string& name, const DeskScreen::Input& input);
  // The input of that computer is unknown again.
  void clearPort(const std::string& node_id);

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

  Seams seams_;
  AgentState state_;
  std::array<std::optional<std::string>, 9> messages_;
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

  std::array<std::optional<std::string>, 7> pending_;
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
