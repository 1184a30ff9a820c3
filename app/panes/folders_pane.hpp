// The Folders tab: the folders this computer syncs, the ones other computers offer with where
// each would be saved here, sharing a new one, stopping one, and the recovered files.
#pragma once

#include <string>

#include "app/panes/form.hpp"

namespace veldrune::app {

// "STATUS · N files, SIZE · with A, B" with empty parts left out.
std::string folderSummary(const AgentState::SyncedFolder& folder);

class FoldersPane final : public Form {
  Q_OBJECT
 public:
  explicit FoldersPane(Model& model, QWidget* parent = nullptr);
  void refresh();

  // The folder chooser for sharing, and for where an offered folder goes.
  void chooseFolderToShare();
  void chooseJoinFolder(const AgentState::OfferedFolder& folder);
  // The question before stopping a folder; it acts on the folder as it was when asked.
  void confirmLeave(const AgentState::SyncedFolder& folder);
  // Shows a synced folder in the file manager, or says it is missing.
  void revealFolder(const std::string& path);

  ManagedNote* managedNote() const { return managed_; }
  FormSection* syncedSection() const { return synced_; }
  HeaderWithAction* syncedHeader() const { return header_; }
  SectionGroup* offeredGroup() const { return offered_; }
  FormSection* recoveredSection() const { return recovered_; }

 private:
  Model& model_;
  ManagedNote* managed_;
  FormSection* synced_;
  HeaderWithAction* header_;
  FormRow* none_;
  KeyedWidgets<FormRow> folders_;
  SectionGroup* offered_;
  FormSection* recovered_;
};

}  // namespace veldrune::app
