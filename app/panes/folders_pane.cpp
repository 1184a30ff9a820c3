#include "app/panes/folders_pane.hpp"

#include <QPushButton>
#include <filesystem>

#include "app/model/command_text.hpp"
#include "app/panes/computers_pane.hpp"
#include "app/panes/engine_line.hpp"
#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

namespace {

// The row of an offered folder's place here, kept with its path label.
struct OfferRows {
  FormRow* offer;
  FormRow* saveTo;
  ElidedLabel* path;
};

OfferRows offer_rows(FormSection* section) {
  FormRow* offer = section->findChild<FormRow*>("offer");
  FormRow* save = section->findChild<FormRow*>("saveTo");
  return {offer, save, save->findChild<ElidedLabel*>()};
}

}  // namespace

std::string folderSummary(const AgentState::SyncedFolder& folder) {
  std::string count = std::to_string(folder.files) + (folder.files == 1 ? " file" : " files") +
                      ", " + formatBytes(folder.bytes);
  std::string peers;
  for (const std::string& name : folder.peers) peers += (peers.empty() ? "" : ", ") + name;
  return joined({folder.status, count, peers.empty() ? "" : "with " + peers});
}

QWidget* make_folders_pane(Model& model, QWidget* parent) { return new FoldersPane(model, parent); }

FoldersPane::FoldersPane(Model& model, QWidget* parent) : Form(parent), model_(model) {
  managed_ = add(new ManagedNote());
  synced_ = add(new FormSection());
  header_ = new HeaderWithAction(tr("Synced folders"), tr("Share a folder\u2026"), false,
                                 [this] { chooseFolderToShare(); });
  synced_->setHeaderWidget(header_);
  none_ = synced_->add(new FormRow());
  none_->setLines({{tr("No synced folders.")}});
  folders_.setLayout(synced_->rows());

  offered_ = add(new SectionGroup());
  offered_->setHeader(tr("Shared by other computers"));

  recovered_ = add(new FormSection());
  works_offline(recovered_);
  auto* recovered = recovered_->add(new FormRow(tr("Recovered files")));
  recovered->setLines({{tr("Files replaced or deleted by another computer, kept for 30 days.")}});
  recovered
      ->addButton(tr("Show in Files"), [this] { model_.reveal(model_.state().recovered_path); })
      ->setAccessibleName(tr("Show recovered files in Files"));

  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::message ||
        field == Model::Field::joinPaths || field == Model::Field::hasRecoveredFiles) {
      refresh();
    }
  });
  refresh();
}

void FoldersPane::refresh() {
  const AgentState& state = model_.state();
  bool off = model_.isTurnedOff("AllowFolders");
  set_shown(managed_, off);
  header_->setDisabledByAdmin(off);
  synced_->footer()->setStatus(model_.message(Model::Message::folder));

  set_shown(none_, state.folders.empty());
  std::vector<std::string> keys;
  for (const AgentState::SyncedFolder& f : state.folders) keys.push_back(f.id);
  std::vector<FormRow*> rows = folders_.sync(keys, 1, [this](const std::string& id) {
    auto* row = new FormRow();
    auto* path = new ElidedLabel(row);
    path->setObjectName("path");
    path->setFont(caption_font(path->font()));
    set_tone(path, Tone::secondary);
    row->textColumn()->insertWidget(1, path);
    row->addButton(tr("Show in Files"), [this, id] {
      for (const AgentState::SyncedFolder& f : model_.state().folders) {
        if (f.id == id) revealFolder(f.path);
      }
    });
    row->addButton(tr("Stop syncing"), [this, id] {
      for (const AgentState::SyncedFolder& f : model_.state().folders) {
        if (f.id == id) return confirmLeave(f);
      }
    });
    return row;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AgentState::SyncedFolder& f = state.folders[i];
    rows[i]->setTitle(qt(f.label));
    rows[i]->findChild<ElidedLabel*>("path")->setFullText(qt(f.path));
    rows[i]->setLines({{qt(folderSummary(f))}});
  }

  set_shown(offered_, !state.network_folders.empty());
  keys.clear();
  for (const AgentState::OfferedFolder& f : state.network_folders) keys.push_back(f.id);
  std::vector<FormSection*> sections = offered_->sync(keys, [this](const std::string& id) {
    auto* section = new FormSection();
    auto find = [this, id]() -> std::optional<AgentState::OfferedFolder> {
      for (const AgentState::OfferedFolder& f : model_.state().network_folders) {
        if (f.id == id) return f;
      }
      return std::nullopt;
    };
    auto* offer = section->add(new FormRow());
    offer->setObjectName("offer");
    offer->addButton(tr("Sync here"), [this, find] {
      if (auto f = find()) model_.join(*f);
    });
    auto* save = section->add(new FormRow(tr("Save to")));
    save->setObjectName("saveTo");
    works_offline(save);  // only chooses the place
    auto* path = new ElidedLabel(save);
    path->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    set_tone(path, Tone::secondary);
    save->trailing()->addWidget(path, 1);
    save->addButton(tr("Browse\u2026"), [this, find] {
      if (auto f = find()) chooseJoinFolder(*f);
    });
    return section;
  });
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const AgentState::OfferedFolder& f = state.network_folders[i];
    OfferRows parts = offer_rows(sections[i]);
    parts.offer->setTitle(qt(f.label));
    parts.offer->setLines({{tr("From %1").arg(qt(f.from))}});
    auto chosen = model_.joinPaths().find(f.id);
    parts.path->setFullText(
        qt(chosen != model_.joinPaths().end() ? chosen->second : f.default_path));
  }

  set_shown(recovered_, model_.hasRecoveredFiles());
}

void FoldersPane::chooseFolderToShare() {
  std::optional<std::string> path = model_.hooks().choose_folder(tr("Share").toStdString());
  if (path && !path->empty()) model_.share(*path);
}

void FoldersPane::chooseJoinFolder(const AgentState::OfferedFolder& folder) {
  std::string id = folder.id;
  std::optional<std::string> path = model_.hooks().choose_folder(tr("Choose").toStdString());
  if (path && !path->empty()) model_.setJoinPath(id, *path);
}

void FoldersPane::confirmLeave(const AgentState::SyncedFolder& folder) {
  AgentState::SyncedFolder asked = folder;
  bool yes = confirm(this, {tr("Stop syncing %1?").arg(qt(asked.label)),
                            tr("The files stay on this computer."), tr("Stop syncing"), true});
  if (yes) model_.leave(asked);
}

void FoldersPane::revealFolder(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    // Showing it would make an empty folder in its place.
    model_.flash(Model::Message::folder, tr("%1 is missing.").arg(qt(path)).toStdString(),
                 Model::kAnswerTime);
    return;
  }
  model_.reveal(path);
}

}  // namespace veldrune::app
