// The Shortcuts tab: switching shortcuts on and off, the shortcut for the next computer and
// one shortcut per computer. Every computer on this monitor gets a row, with or without a
// shortcut, and every stored shortcut gets one, even for a computer no longer listed.
#pragma once

#include <string>
#include <vector>

#include "app/model/model.hpp"
#include "app/panes/form.hpp"
#include "app/panes/shortcut_row.hpp"

namespace veldrune::app {

class ShortcutsPane final : public Form {
  Q_OBJECT
 public:
  struct Row {
    std::string id;  // the node id the shortcut is stored under
    std::string name;
    std::string keys;  // empty when none
    bool operator==(const Row&) const = default;
  };
  // The per-computer rows: first the computers on this monitor in the state's order, each
  // under the stored key that matches its node id without regard to case; then the other
  // stored shortcuts by key.
  static std::vector<Row> rows(const AgentState::Shortcuts& shortcuts,
                               const std::vector<AgentState::Computer>& computers);

  explicit ShortcutsPane(Model& model, QWidget* parent = nullptr);
  void refresh();

  ToggleRow* enabledRow() const { return enabled_; }
  ShortcutRow* quickRow() const { return quick_; }
  // The row of a node id as stored, or none.
  ShortcutRow* nodeRow(const std::string& id) const { return node_rows_.find(id); }
  FormSection* section() const { return section_; }

 private:
  Model& model_;
  FormSection* section_;
  ToggleRow* enabled_;
  ShortcutRow* quick_;
  KeyedWidgets<ShortcutRow> node_rows_;
};

}  // namespace veldrune::app
