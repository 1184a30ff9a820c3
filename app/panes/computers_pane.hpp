// The Computers tab: this computer, the computers on its monitor, the others found on the
// network and the remembered ones that are away, with the two kinds of trust, forgetting and
// checking again. A switch the person flips keeps its old value until the engine's state
// says otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/panes/form.hpp"

namespace veldrune::app {

// The texts joined with " · ", empty ones left out.
std::string joined(const std::vector<std::string>& parts);
// "Windows", "Mac" or "Linux" for the exact lower-case words; empty otherwise.
std::string osLabel(const std::optional<std::string>& os);
// The engine's relation wording as a short note beside the address; empty for none.
std::string computerNote(const AgentState::Computer& computer);
// "Runs an older Veldrune (VERSION)" for an outdated computer; empty otherwise.
std::string olderNote(const AgentState::Computer& computer);

struct ComputerLists {
  std::vector<AgentState::Computer> onThisMonitor;
  std::vector<AgentState::Computer> othersOnline;
  std::vector<AgentState::Computer> offline;
};
ComputerLists partition(const std::vector<AgentState::Computer>& computers);

class ComputerRows;

class ComputersPane final : public Form {
  Q_OBJECT
 public:
  explicit ComputersPane(Model& model, QWidget* parent = nullptr);
  void refresh();

  // The questions before trusting a computer with this monitor and before forgetting one;
  // each acts on the computer as it was when asked.
  void confirmUsesMonitor(const AgentState::Computer& computer);
  void confirmForget(const AgentState::Computer& computer);

  FormSection* thisSection() const { return this_; }
  FormSection* monitorSection() const { return monitor_; }
  SectionGroup* othersGroup() const { return others_; }
  SectionGroup* offlineGroup() const { return offline_; }
  QAbstractButton* othersHeader() const { return othersHeader_; }

 private:
  void refresh_others(const std::vector<AgentState::Computer>& list, bool message_here);
  void refresh_offline(const std::vector<AgentState::Computer>& list, bool message_here);

  Model& model_;
  FormSection* this_;
  FormRow* thisRow_;
  FormRow* permissions_;
  FormSection* monitor_;
  FormRow* unidentified_;
  FormRow* noneFound_;
  KeyedWidgets<ComputerRows> onMonitor_;
  SectionGroup* others_;
  QAbstractButton* othersHeader_;
  SectionGroup* offline_;
};

// One computer's rows: its row with the actions, and the two trust switches below it unless
// its identity changed. On this monitor it is the row alone, without switches.
class ComputerRows final : public QWidget {
  Q_OBJECT
 public:
  ComputerRows(ComputersPane& pane, Model& model, bool onThisMonitor, QWidget* parent = nullptr);
  void present(const AgentState::Computer& computer);
  const AgentState::Computer& computer() const { return computer_; }

  FormRow* row() const { return row_; }
  ToggleRow* tools() const { return tools_; }
  ToggleRow* monitor() const { return monitor_; }
  QPushButton* checkAgain() const { return checkAgain_; }
  QPushButton* forgetAsking() const { return forgetAsking_; }
  QPushButton* forgetNow() const { return forgetNow_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ComputersPane& pane_;
  Model& model_;
  bool onThisMonitor_;
  AgentState::Computer computer_;
  FormRow* row_;
  QPushButton* checkAgain_;
  QPushButton* forgetAsking_;
  QPushButton* forgetNow_;
  ToggleRow* tools_ = nullptr;
  ToggleRow* monitor_ = nullptr;
};

}  // namespace veldrune::app
