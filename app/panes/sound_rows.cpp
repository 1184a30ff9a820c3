#include "app/panes/sound_rows.hpp"

#include <QComboBox>
#include <algorithm>

#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

std::vector<SoundRows::Entry> SoundRows::entries(const SoundState& sound,
                                                 const std::string& speakers) {
  std::vector<Entry> out = {{tr("Automatic"), ""}};
  for (const SoundState::Choice& choice : sound.choices) {
    out.push_back({choice.this_ ? tr("This computer") : qt(choice.machine_name), choice.node_id});
  }
  bool listed = std::any_of(sound.choices.begin(), sound.choices.end(),
                            [&](const SoundState::Choice& c) { return c.node_id == speakers; });
  if (!speakers.empty() && !listed) out.push_back({tr("A computer not on the network"), speakers});
  return out;
}

SoundRows::SoundRows(Model& model, FormSection* section, Binding<std::string> speakers,
                     Binding<bool> playShared)
    : QObject(section),
      model_(model),
      speakers_(std::move(speakers)),
      play_shared_(std::move(playShared)),
      picker_row_(section->add(new FormRow(tr("Play this computer's sound on")))),
      note_row_(section->add(new FormRow())),
      picker_(new QComboBox(picker_row_)),
      play_row_(section->add(new ToggleRow(tr("Play sound from the computer on screen")))) {
  picker_->setAccessibleName(picker_row_->title()->text());
  picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  picker_row_->trailing()->addWidget(picker_, 0, Qt::AlignVCenter);
  note_row_->setLines({{tr("Sending this computer's sound needs a PulseAudio sound server.")}});
  connect(picker_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < shown_.size()) {
      speakers_.set(shown_[static_cast<std::size_t>(index)].value);
    }
  });
  connect(play_row_->toggle(), &Switch::flipped, this,
          [this](bool wanted) { play_shared_.set(wanted); });
}

void SoundRows::refresh(const SoundState& sound, bool playLocked) {
  const bool can_send = model_.canSendSound();
  set_shown(picker_row_, can_send);
  set_shown(note_row_, !can_send);
  const std::string selected = speakers_.get();
  show_entries(entries(sound, selected), selected);

  std::vector<FormRow::Line> lines;
  if (playLocked) lines.push_back({tr(Model::byAdmin)});
  play_row_->setLines(lines);
  play_row_->toggle()->setOn(play_shared_.get());
  play_row_->toggle()->setEnabled(!playLocked);
}

void SoundRows::show_entries(const std::vector<Entry>& entries, const std::string& selected) {
  // Only a change of the list touches it, so an open list stays open through a refresh.
  if (entries != shown_) {
    const QSignalBlocker quiet(picker_);
    picker_->clear();
    for (const Entry& entry : entries) picker_->addItem(entry.label);
    shown_ = entries;
  }
  auto at = std::find_if(shown_.begin(), shown_.end(),
                         [&](const Entry& e) { return e.value == selected; });
  int index = static_cast<int>(at - shown_.begin());
  if (picker_->currentIndex() != index) {
    const QSignalBlocker quiet(picker_);
    picker_->setCurrentIndex(index);
  }
}

void add_sharing_sound_rows(Model& model, FormSection* section) {
  // The Sharing pane sends a change at once; what it shows is the engine's, once it took it.
  auto* rows = new SoundRows(
      model, section,
      {[&model] { return model.state().sound.value_or(SoundState()).speakers; },
       [&model](std::string node_id) { model.setSpeakers(node_id); }},
      {[&model] { return model.state().sound.value_or(SoundState()).play_shared_here; },
       [&model](bool on) { model.setPlaySharedAudio(on); }});
  auto refresh = [&model, rows] {
    rows->refresh(model.state().sound.value_or(SoundState()),
                  model.isLocked("PlaySharedAudioHere"));
  };
  QObject::connect(&model, &Model::changed, rows, [refresh](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::settings) refresh();
  });
  refresh();
}

}  // namespace veldrune::app
