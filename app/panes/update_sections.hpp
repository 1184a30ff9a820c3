// The two sections at the head of the General tab: a newer version and how it arrives on this
// installation, and what the engine does about updates.
#pragma once

#include <QButtonGroup>
#include <optional>
#include <string>

#include "app/model/model.hpp"
#include "app/panes/form.hpp"

class QRadioButton;

namespace veldrune::app {

// Where updates are downloaded from; a newer version seen there is not "another computer".
inline constexpr const char* kDownloadDomain = "veldrune.halvek.com";

class UpdateSection final : public FormSection {
  Q_OBJECT
 public:
  // The line under the title: who already has the newer version, when that is a computer.
  static std::optional<QString> seenAt(const AgentState::Update& update);
  // The hint under the row for the install channel.
  static std::optional<QString> hint(const std::string& channel, bool updating);

  explicit UpdateSection(Model& model, QWidget* parent = nullptr);
  void refresh(const AgentState::Update& update);

  FormRow* row() const { return row_; }
  QPushButton* updateNow() const { return update_now_; }
  StatusFooter* hintLabel() const { return hint_; }

 private:
  Model& model_;
  FormRow* row_;
  QPushButton* update_now_;
  StatusFooter* hint_;
};

class UpdatesChoiceSection final : public FormSection {
  Q_OBJECT
 public:
  // The choices in order with the mode each sends.
  static constexpr std::array<const char*, 3> kModes = {"auto", "tell", "off"};

  explicit UpdatesChoiceSection(Model& model, QWidget* parent = nullptr);
  void refresh(const std::string& mode);
  QRadioButton* choice(std::size_t index) const { return choices_[index]; }

 private:
  Model& model_;
  QButtonGroup group_;
  std::array<QRadioButton*, 3> choices_{};
};

}  // namespace veldrune::app
