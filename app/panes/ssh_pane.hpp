// The SSH tab: automatic SSH on or off, what keeps this computer from taking part, and the
// other computers with their SSH state, with "ssh ALIAS" to copy or open in a terminal and
// ~/.ssh/config entries for all of them.
#pragma once

#include <optional>
#include <string>

#include "app/model/model.hpp"
#include "app/panes/form.hpp"

namespace veldrune::app {

class SshPeerRow;

class SshPane final : public Form {
  Q_OBJECT
 public:
  explicit SshPane(Model& model, QWidget* parent = nullptr);
  void refresh();

  ManagedNote* managedNote() const { return note_; }
  ToggleRow* enabledRow() const { return enabled_; }
  FormRow* problemRow() const { return problem_; }
  FormSection* mainSection() const { return main_; }
  FormSection* computersSection() const { return computers_; }
  HeaderWithAction* computersHeader() const { return header_; }
  FormRow* peerRow(const std::string& node_id) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  Model& model_;
  ManagedNote* note_;
  FormSection* main_;
  ToggleRow* enabled_;
  FormRow* problem_;
  FormSection* computers_;
  HeaderWithAction* header_;
  KeyedWidgets<SshPeerRow> peers_;
};

}  // namespace veldrune::app
