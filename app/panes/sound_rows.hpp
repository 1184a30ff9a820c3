// The two sound controls: which computer plays this computer's sound, and whether sound from
// the computer on screen plays here. The rows send nothing themselves: they read the sound
// section their host hands them and write through the host's bindings, so the Sharing pane
// sends at once and the setup wizard holds the answers until the person goes on.
#pragma once

#include <QObject>
#include <QString>
#include <string>
#include <vector>

#include "app/model/model.hpp"
#include "app/panes/form.hpp"

class QComboBox;

namespace veldrune::app {

class SoundRows final : public QObject {
  Q_OBJECT
 public:
  struct Entry {
    QString label;
    std::string value;  // a node id; empty for automatic
    bool operator==(const Entry&) const = default;
  };
  // The picker's entries: "Automatic", one per choice in the engine's order, and the kept
  // choice of a computer the engine no longer lists.
  static std::vector<Entry> entries(const SoundState& sound, const std::string& speakers);

  // Appends its rows to the section, which owns them.
  SoundRows(Model& model, FormSection* section, Binding<std::string> speakers,
            Binding<bool> playShared);
  // Shows the sound section and the bindings' values again.
  void refresh(const SoundState& sound, bool playLocked);

  FormRow* pickerRow() const { return picker_row_; }
  QComboBox* picker() const { return picker_; }
  ToggleRow* playRow() const { return play_row_; }

 private:
  void show_entries(const std::vector<Entry>& entries, const std::string& selected);

  Model& model_;
  Binding<std::string> speakers_;
  Binding<bool> play_shared_;
  FormRow* picker_row_;
  FormRow* note_row_;
  QComboBox* picker_;
  ToggleRow* play_row_;
  std::vector<Entry> shown_;
};

}  // namespace veldrune::app
