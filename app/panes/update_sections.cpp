#include "app/panes/update_sections.hpp"

#include <QRadioButton>

namespace veldrune::app {

std::optional<QString> UpdateSection::seenAt(const AgentState::Update& update) {
  if (update.from.empty() || update.from == kDownloadDomain) return std::nullopt;
  return tr("%1 already has it.").arg(qt(update.from));
}

std::optional<QString> UpdateSection::hint(const std::string& channel, bool updating) {
  if (channel == "one_click") {
    if (updating) return tr("Updating\u2026 Veldrune restarts in a moment.");
    return std::nullopt;
  }
  if (channel == "store") return tr("The Microsoft Store brings it.");
  if (channel == "system") return tr("Your system's software updates bring it.");
  if (channel == "flatpak") return tr("Run flatpak update.");
  return std::nullopt;
}

UpdateSection::UpdateSection(Model& model, QWidget* parent)
    : FormSection({}, parent),
      model_(model),
      row_(add(new FormRow())),
      update_now_(row_->addButton(tr("Update now"), [this] { model_.updateNow(); })),
      hint_(new StatusFooter(std::nullopt, this)) {
  hint_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The hint sits under the card, where a footer goes.
  static_cast<QBoxLayout*>(layout())->insertWidget(layout()->indexOf(footer()), hint_);
}

void UpdateSection::refresh(const AgentState::Update& update) {
  row_->setTitle(tr("Veldrune %1 is available").arg(qt(update.newest)));
  std::vector<FormRow::Line> lines;
  if (auto seen = seenAt(update)) lines.push_back({*seen});
  row_->setLines(lines);
  set_shown(update_now_, update.channel == "one_click" && !model_.updating());
  hint_->setStatus(hint(update.channel, model_.updating()));
}

UpdatesChoiceSection::UpdatesChoiceSection(Model& model, QWidget* parent)
    : FormSection(tr("Updates"), parent), model_(model) {
  const QString titles[] = {tr("Install updates automatically"),
                            tr("Tell me when there's an update"), tr("Don't check")};
  auto* row = add(new FormRow());
  auto* column = new QVBoxLayout();
  column->setSpacing(6);
  group_.setExclusive(false);  // none is chosen while the mode matches no choice
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    choices_[i] = new QRadioButton(titles[i], row);
    group_.addButton(choices_[i], static_cast<int>(i));
    column->addWidget(choices_[i]);
  }
  static_cast<QBoxLayout*>(row->layout())->insertLayout(1, column, 1);
  row->title()->hide();
  connect(&group_, &QButtonGroup::idClicked, this, [this](int id) {
    const std::string mode = kModes[static_cast<std::size_t>(id)];
    const std::optional<AgentState::Update>& update = model_.state().update;
    // Choosing the choice already chosen asks for nothing; the click unchecked it.
    if (!update || update->mode != mode) model_.setUpdates(mode);
    refresh(model_.state().update ? model_.state().update->mode : mode);
  });
}

void UpdatesChoiceSection::refresh(const std::string& mode) {
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    if (choices_[i]->isChecked() != (mode == kModes[i])) choices_[i]->setChecked(mode == kModes[i]);
  }
}

}  // namespace veldrune::app
