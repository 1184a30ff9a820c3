#include "app/model/model.hpp"

#include <QPointer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/model/command_text.hpp"

namespace veldrune::app {

namespace {

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::size_t index(Model::Message which) { return static_cast<std::size_t>(which); }
std::size_t index(Model::Pending family) { return static_cast<std::size_t>(family); }

}  // namespace

Model::Model(Seams seams, QObject* parent) : QObject(parent), seams_(std::move(seams)) {
  if (seams_.agent) {
    connect(seams_.agent, &AgentProcess::statusChanged, this, [this] { follow_engine(true); });
  }
  follow_engine();
}

void Model::follow_engine(bool announce) {
  std::optional<EngineNotice> notice;
  if (seams_.agent) {
    notice = engine_notice(seams_.agent->status(), file_lock_held(seams_.paths.engine_lock),
                           seams_.clock->now());
  }
  if (notice == engineNotice_ && !announce) return;
  engineNotice_ = std::move(notice);
  emit changed(Field::engine);
}

void Model::startEngine() {
  if (seams_.agent) seams_.agent->start();
}

void Model::start(bool runAgent) {
  if (started_) return;
  started_ = true;
  if (runAgent) {
    watchSetup_ = true;
    if (seams_.agent) seams_.agent->start();
  }
  reload();
  poll_later();
}

void Model::poll_later() {
  seams_.clock->after(kPollInterval, this, [this] {
    reload();
    poll_later();
  });
}

void Model::reload() {
  // The engine takes its lock a moment after it starts, and a restart counts down.
  follow_engine();
  if (auto config = read_file(seams_.paths.config); config && *config != lastConfig_) {
    lastConfig_ = std::move(*config);
    EngineSettings next = EngineSettings::from_bytes(lastConfig_);
    if (next != settings_) {
      settings_ = std::move(next);
      emit changed(Field::settings);
    }
  }
  set_has_recovered_files(hasFiles(state_.recovered_path));
  settle_update();

  auto bytes = read_file(seams_.paths.state);
  if (!bytes || *bytes == lastData_) return;
  auto next = AgentState::decode(*bytes);
  if (!next) return;  // tried again on every pass until the file changes
  lastData_ = std::move(*bytes);
  take_document(std::move(*next));
}

void Model::take_document(AgentState next) {
  keep_held_changes(next);
  if (flash_handler_) flash_handler_(next.flash);
  bool was_signed_in = state_.account && state_.account->signed_in;
  setState(std::move(next));
  if (!was_signed_in && state_.account && state_.account->signed_in) setShowingSignIn(false);

  bool show = state_.setup && state_.setup->show;
  if (watchSetup_ && show && !setupShown_ && show_wizard_ &&
      !(wizard_visible_ && wizard_visible_())) {
    show_wizard_();
  }
  setupShown_ = show;

  set_has_recovered_files(hasFiles(state_.recovered_path));
  bool added = false;
  for (const auto& offered : state_.network_folders) {
    added |= joinPaths_.emplace(offered.id, offered.default_path).second;
  }
  if (added) emit changed(Field::joinPaths);
  answer_pending();
  settle_update();
}

void Model::answer_pending() {
  if (state_.results.empty()) return;
  struct Answer {
    Pending family;
    Message message;
    Seconds shown;
  };
  static constexpr Answer kAnswers[] = {
      {Pending::folder, Message::folder, kAnswerTime},
      {Pending::ssh, Message::ssh, kAnswerTime},
      {Pending::computer, Message::computer, kAnswerTime},
      {Pending::backup, Message::backup, kLongAnswerTime},
      {Pending::deskSetting, Message::deskSetting, kAnswerTime},
      {Pending::updateEmails, Message::updateEmails, kLongAnswerTime},
      {Pending::layout, Message::layout, kAnswerTime},
      {Pending::desk, Message::desk, kAnswerTime},
      {Pending::deskAdmin, Message::deskAdmin, kAnswerTime},
  };
  for (const Answer& answer : kAnswers) {
    auto& id = pending_[index(answer.family)];
    if (!id) continue;
    auto found = state_.results.find(*id);
    if (found == state_.results.end()) continue;
    id.reset();
    const AgentState::CommandResult& result = found->second;
    if (answer.family == Pending::updateEmails && result.ok) {
      setMessage(Message::updateEmails, std::nullopt);
      continue;
    }
    flash(answer.message, result.message, answer.shown);
    if (answer.family == Pending::layout) setLayoutDraft(std::nullopt);
  }
}

void Model::settle_update() {
  if (!updating_) return;
  // A copy that cannot update itself refuses the install; it will not restart.
  if (!state_.update || !state_.update->settable) setUpdating(false);
}

bool Model::clipboardOn() const { return state_.clipboard_sync.value_or(settings_.clipboard); }

void Model::setClipboardSync(bool on) {
  if (!engineAnswers()) return;
  settings_.clipboard = on;
  emit changed(Field::settings);
  sendShown(std::string("set_clipboard_sync:") + (on ? "true" : "false"), [on](AgentState& s) {
    if (s.clipboard_sync) s.clipboard_sync = on;
  });
}

void Model::updateNow() {
  setUpdating(true);
  unsigned attempt = ++update_attempt_;
  sendLine("update_now");
  seams_.clock->after(kUpdateWait, this, [this, attempt] {
    if (attempt == update_attempt_) setUpdating(false);
  });
}

void Model::flash(Message which, std::string text, Seconds duration) {
  setMessage(which, text);
  seams_.clock->after(duration, this, [this, which, text = std::move(text)] {
    if (message(which) == text) setMessage(which, std::nullopt);
  });
}

std::string Model::send(const std::string& name, Json fields, Change shown) {
  std::string id = new_request_id();
  if (!fields.is_object()) fields = Json::object();
  fields["rid"] = id;
  if (shown) {
    sendShown(command_line(name, fields), std::move(shown));
  } else {
    sendLine(command_line(name, fields));
  }
  return id;
}

std::string Model::commandLine(const std::string& name, const Json& fields) {
  return command_line(name, fields);
}

void Model::sendLine(const std::string& line) {
  // No engine would read it: the client would only report that it is not running.
  if (engineAnswers()) seams_.commands->send(line);
}

void Model::sendShown(const std::string& line, Change change) {
  if (!engineAnswers()) return;
  updateState(change);
  std::uint64_t id = ++last_held_;
  held_.push_back({id, std::move(change), false, std::nullopt});
  seams_.commands->send_then(line, [model = QPointer<Model>(this), id] {
    if (model) model->line_reached(id);
  });
}

void Model::line_reached(std::uint64_t id) {
  auto held = std::ranges::find(held_, id, &Held::id);
  if (held == held_.end()) return;
  held->reached = true;
  held->before = read_file(seams_.paths.state);
}

void Model::keep_held_changes(AgentState& next) {
  // Other bytes than those on disk when its line reached the engine were written after that.
  std::erase_if(held_,
                [this](const Held& held) { return held.reached && held.before != lastData_; });
  for (const Held& held : held_) held.change(next);
}

std::string Model::machineName() const {
  if (!state_.machine_name.empty()) return state_.machine_name;
  std::string host = seams_.hooks ? seams_.hooks->host_name() : std::string();
  return host.empty() ? "This computer" : host;
}

std::string Model::version() { return VELDRUNE_VERSION; }

bool Model::hasFiles(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator entries(path, ec);
  if (ec) return false;
  for (const auto& entry : entries) {
    if (entry.path().filename() != ".DS_Store") return true;
  }
  return false;
}

EngineStatus Model::engineStatus() const {
  return seams_.agent ? seams_.agent->status() : EngineStatus{};
}

void Model::setWizardHost(std::function<bool()> visible, std::function<void()> show) {
  wizard_visible_ = std::move(visible);
  show_wizard_ = std::move(show);
}

void Model::setFlashHandler(std::function<void(const std::optional<AgentState::Flash>&)> handler) {
  flash_handler_ = std::move(handler);
}

void Model::setState(AgentState state) {
  state_ = std::move(state);
  emit changed(Field::state);
}

void Model::updateState(const Change& change) {
  // Shown at once only where the engine will follow.
  if (!engineAnswers()) return;
  change(state_);
  emit changed(Field::state);
}

const std::optional<std::string>& Model::message(Message which) const {
  return messages_[index(which)];
}

void Model::setMessage(Message which, std::optional<std::string> text) {
  messages_[index(which)] = std::move(text);
  emit changed(Field::message);
}

const std::optional<std::string>& Model::pending(Pending family) const {
  return pending_[index(family)];
}

void Model::setPending(Pending family, std::optional<std::string> request_id) {
  pending_[index(family)] = std::move(request_id);
}

void Model::setUpdating(bool on) {
  updating_ = on;
  emit changed(Field::updating);
}

void Model::setSigninBusy(bool on) {
  signinBusy_ = on;
  emit changed(Field::signinBusy);
}

void Model::setLayoutDraft(std::optional<Positions> positions) {
  layoutDraft_ = std::move(positions);
  emit changed(Field::layoutDraft);
}

void Model::setDeskEdit(std::optional<Positions> positions) {
  deskEdit_ = std::move(positions);
  emit changed(Field::deskEdit);
}

void Model::setDeskSelection(std::optional<std::string> key) {
  deskSelection_ = std::move(key);
  emit changed(Field::deskSelection);
}

void Model::setDeskAdvanced(bool on) {
  deskAdvanced_ = on;
  emit changed(Field::deskAdvanced);
}

void Model::setJoinPath(const std::string& folder_id, std::string path) {
  joinPaths_[folder_id] = std::move(path);
  emit changed(Field::joinPaths);
}

void Model::setOthersExpanded(bool on) {
  othersExpanded_ = on;
  emit changed(Field::othersExpanded);
}

void Model::set_has_recovered_files(bool on) {
  if (on == hasRecoveredFiles_) return;
  hasRecoveredFiles_ = on;
  emit changed(Field::hasRecoveredFiles);
}

void Model::setLoginStatus(LoginStatus status) {
  loginStatus_ = status;
  emit changed(Field::loginStatus);
}

void Model::setShowingSignIn(bool on) {
  showingSignIn_ = on;
  emit changed(Field::showingSignIn);
}

}  // namespace veldrune::app
