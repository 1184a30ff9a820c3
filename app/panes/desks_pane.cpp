#include "app/panes/desks_pane.hpp"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "app/panes/symbols.hpp"
#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

namespace {

// A caption line in the secondary colour, placed under a section's card before its footer.
QLabel* note_under(FormSection* section, const QString& text) {
  auto* note = new StatusFooter(text, section);
  note->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  auto* outer = static_cast<QBoxLayout*>(section->layout());
  outer->insertWidget(outer->indexOf(section->footer()), note);
  return note;
}

}  // namespace

QString DesksPane::memberLabel(const AgentState::Site::Member& member) {
  if (member.this_) return tr("%1 (this computer)").arg(qt(member.machine_name));
  return qt(member.machine_name);
}

bool DesksPane::removable(const AgentState::Site::Desk& desk,
                          const AgentState::Site::Member& member) {
  return desk.members.size() >= 2 && !member.this_;
}

DesksPane::DesksPane(Model& model, QWidget* parent)
    : Form(parent),
      model_(model),
      admin_change_(add(new FormSection(tr("Desk administrator")))),
      admin_change_row_(admin_change_->add(new FormRow())),
      change_rows_(admin_change_->rows()),
      not_admin_(add(new FormSection())),
      desks_(add(new FormSection(tr("Desks")))),
      lock_(desks_->add(new ToggleRow(tr("Lock desks")))),
      desk_sections_(column()),
      settings_(add(new FormSection(tr("Settings for every computer")))),
      settings_note_(note_under(
          settings_, tr("A default is where every computer starts; people can change it. Always "
                        "on or off can't be changed. Settings your IT department sets on a "
                        "computer win."))),
      setting_rows_(settings_->rows()) {
  not_admin_->add(new FormRow())
      ->setLines({{tr("Desks are set on the computer that administers this network's site; this "
                      "computer doesn't.")}});
  lock_->setLines(
      {{tr("Only you let computers join a desk. Otherwise people add their own "
           "computers.")}});
  desks_->footer()->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  desks_->footer()->setStatus(
      tr("Each person keeps to their own desk: the computers that share their monitor or sit "
         "beside it in their screen layout. Nobody can switch, cross to or share with another "
         "person's desk."));
  settings_->footer()->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  admin_change_row_->addButton(tr("Approve"), [this] {
    const AgentState& state = model_.state();
    if (state.site && state.site->admin_change) {
      model_.approveDeskAdministrator(state.site->admin_change->node_id);
    }
  });
  connect(lock_->toggle(), &Switch::flipped, this,
          [this](bool wanted) { model_.setDesksLocked(wanted); });
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::message) refresh();
  });
  refresh();
}

void DesksPane::changeEvent(QEvent* event) {
  Form::changeEvent(event);
  // Colours of the link and the icons come from the palette.
  // Children get the new palette after this event: draw them again once they have it.
  if (event->type() == QEvent::PaletteChange) {
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
  }
}

void DesksPane::refresh() {
  const AgentState& state = model_.state();
  refresh_admin_change(state.site ? state.site->admin_change : std::nullopt);
  const AgentState::Site::Admin* admin =
      state.site && state.site->admin ? &*state.site->admin : nullptr;
  set_shown(not_admin_, admin == nullptr);
  set_shown(desks_, admin != nullptr);
  lock_->toggle()->setOn(admin != nullptr && admin->locked);

  std::vector<std::string> ids;
  std::vector<const AgentState::Site::Desk*> desks;
  if (admin != nullptr) {
    for (const AgentState::Site::Desk& desk : admin->desks) {
      if (std::find(ids.begin(), ids.end(), desk.id) != ids.end()) continue;
      ids.push_back(desk.id);
      desks.push_back(&desk);
    }
  }
  std::vector<DeskSection*> sections =
      desk_sections_.sync(ids, indexOf(desks_) + 1,
                          [this](const std::string& id) { return new DeskSection(*this, id); });
  for (std::size_t i = 0; i < sections.size(); ++i) {
    sections[i]->refresh(*desks[i], renaming_ == ids[i], new_name_);
  }

  const bool settings_shown = admin != nullptr && admin->settings && !admin->settings->empty();
  set_shown(settings_, settings_shown);
  std::vector<std::string> keys;
  std::vector<const AgentState::Site::Setting*> settings;
  if (settings_shown) {
    for (const AgentState::Site::Setting& setting : *admin->settings) {
      if (std::find(keys.begin(), keys.end(), setting.key) != keys.end()) continue;
      keys.push_back(setting.key);
      settings.push_back(&setting);
    }
  }
  std::vector<FormRow*> rows = setting_rows_.sync(keys, 0, [this](const std::string& key) {
    auto* row = new FormRow();
    auto* picker = new QComboBox(row);
    picker->setObjectName("choice");
    for (const char* choice : Model::deskSettingChoices) picker->addItem(tr(choice));
    row->trailing()->addWidget(picker, 0, Qt::AlignVCenter);
    connect(picker, &QComboBox::activated, this,
            [this, key](int index) { model_.setDeskSetting(key, index); });
    return row;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i]->setTitle(qt(settings[i]->label));
    auto* picker = rows[i]->findChild<QComboBox*>("choice");
    if (picker->accessibleName() != rows[i]->title()->text())
      picker->setAccessibleName(rows[i]->title()->text());
    if (picker->currentIndex() != settings[i]->choice()) {
      const QSignalBlocker quiet(picker);
      picker->setCurrentIndex(settings[i]->choice());
    }
  }
  settings_->footer()->setStatus(model_.message(Model::Message::deskSetting));
}

void DesksPane::refresh_admin_change(const std::optional<AgentState::Site::AdminChange>& change) {
  // The engine's answer outlasts the offer it answers.
  const std::optional<std::string>& answer = model_.message(Model::Message::deskAdmin);
  set_shown(admin_change_, change.has_value() || answer.has_value());
  admin_change_->footer()->setStatus(answer);
  set_shown(admin_change_row_, change.has_value());
  std::vector<std::string> keys;
  std::vector<const AgentState::Site::Setting*> settings;
  if (change) {
    for (const AgentState::Site::Setting& setting : change->settings) {
      if (setting.choice() == 0) continue;  // left to each computer
      if (std::find(keys.begin(), keys.end(), setting.key) != keys.end()) continue;
      keys.push_back(setting.key);
      settings.push_back(&setting);
    }
  }
  std::vector<FormRow*> rows =
      change_rows_.sync(keys, 1, [](const std::string&) { return new FormRow(); });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i]->setTitle(qt(settings[i]->label));
    rows[i]->setLines({{tr(Model::deskSettingChoices[settings[i]->choice()])}});
  }
  if (!change) return;

  const QString name = qt(change->machine_name);
  admin_change_row_->setTitle(change->first
                                  ? tr("%1 offers to be your desk administrator").arg(name)
                                  : tr("%1 signs the site policy with another key than your desk "
                                       "administrator")
                                        .arg(name));
  admin_change_row_->setIcon(symbol(Symbol::people, 16, secondary_color(palette())));
  std::vector<FormRow::Line> lines = {
      {tr("Its site policy isn't followed until you approve it."), Tone::primary},
      {tr("Key %1").arg(qt(change->identity)), Tone::secondary, true},
      {change->locked ? tr("It locks desks: only it lets computers join one.")
                      : tr("People add their own computers to their desks.")},
  };
  if (keys.empty()) lines.push_back({tr("It sets none of your settings.")});
  admin_change_row_->setLines(lines);
}

QComboBox* DesksPane::settingPicker(const std::string& key) const {
  FormRow* row = setting_rows_.find(key);
  return row ? row->findChild<QComboBox*>("choice") : nullptr;
}

void DesksPane::rename(const std::string& desk_id, const std::string& name) {
  new_name_ = qt(name);
  renaming_ = desk_id;
  refresh();
  if (DeskSection* section = desk(desk_id)) section->nameField()->setFocus();
}

void DesksPane::submit_name(const std::string& desk_id) {
  model_.nameDesk(desk_id, new_name_.toStdString());
  renaming_.reset();
  refresh();
}

DeskSection::DeskSection(DesksPane& pane, std::string id)
    : pane_(pane),
      id_(std::move(id)),
      name_(new QLabel()),
      rename_(new QPushButton(tr("Rename"))),
      field_(new QLineEdit()),
      members_(rows()),
      waiting_(rows()) {
  auto* header = new QWidget();
  auto* line = new QHBoxLayout(header);
  line->setContentsMargins(0, 0, 0, 0);
  QFont bold = name_->font();
  bold.setWeight(QFont::DemiBold);
  name_->setFont(bold);
  name_->setTextFormat(Qt::PlainText);
  line->addWidget(name_, 0, Qt::AlignVCenter);
  line->addWidget(field_, 1, Qt::AlignVCenter);
  line->addStretch(1);
  line->addWidget(rename_, 0, Qt::AlignVCenter);
  rename_->setFlat(true);
  rename_->setCursor(Qt::PointingHandCursor);
  rename_->setAutoDefault(false);
  field_->setPlaceholderText(tr("Desk name"));
  field_->setAccessibleName(tr("Desk name"));
  field_->hide();
  setHeaderWidget(header);
  connect(rename_, &QPushButton::clicked, this, [this] { pane_.rename(id_, desk_.name); });
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (pane_.renaming_ == id_) pane_.new_name_ = text;
  });
  connect(field_, &QLineEdit::returnPressed, this, [this] { pane_.submit_name(id_); });
}

void DeskSection::refresh(const AgentState::Site::Desk& desk, bool renaming,
                          const QString& new_name) {
  desk_ = desk;
  set_text(name_, qt(desk.name));
  set_shown(name_, !renaming);
  set_shown(rename_, !renaming);
  set_shown(field_, renaming);
  if (renaming && field_->text() != new_name) field_->setText(new_name);
  QPalette link_palette = rename_->palette();
  QColor link = palette().color(QPalette::Highlight);
  if (link_palette.color(QPalette::ButtonText) != link) {
    link_palette.setColor(QPalette::ButtonText, link);
    rename_->setPalette(link_palette);
  }

  std::vector<std::string> member_ids;
  std::vector<const AgentState::Site::Member*> members;
  for (const AgentState::Site::Member& member : desk.members) {
    if (std::find(member_ids.begin(), member_ids.end(), member.node_id) != member_ids.end())
      continue;
    member_ids.push_back(member.node_id);
    members.push_back(&member);
  }
  std::vector<FormRow*> member_rows = members_.sync(member_ids, 0, [this](const std::string& id) {
    auto* row = new FormRow();
    row->addButton(tr("Remove"), [this, id] { pane_.model_.removeFromDesk(id); })
        ->setObjectName("remove");
    return row;
  });
  for (std::size_t i = 0; i < member_rows.size(); ++i) {
    member_rows[i]->setTitle(DesksPane::memberLabel(*members[i]));
    member_rows[i]->setAccessibleName(member_rows[i]->title()->text());
    set_shown(member_rows[i]->findChild<QPushButton*>("remove"),
              DesksPane::removable(desk, *members[i]));
  }

  std::vector<std::string> waiting_ids;
  std::vector<const AgentState::Site::Waiting*> waiting;
  for (const AgentState::Site::Waiting& entry : desk.waiting) {
    if (std::find(waiting_ids.begin(), waiting_ids.end(), entry.id()) != waiting_ids.end())
      continue;
    waiting_ids.push_back(entry.id());
    waiting.push_back(&entry);
  }
  std::vector<FormRow*> waiting_rows = waiting_.sync(
      waiting_ids, static_cast<int>(member_rows.size()), [this](const std::string& key) {
        auto* row = new FormRow();
        row->addButton(tr("Let in"), [this, key] {
          for (const AgentState::Site::Waiting& entry : desk_.waiting) {
            if (entry.id() != key) continue;
            pane_.admitting_ = id_;
            pane_.model_.admitToDesk(entry.at.value_or(""), entry.node_id);
            return;
          }
        });
        return row;
      });
  for (std::size_t i = 0; i < waiting_rows.size(); ++i) {
    waiting_rows[i]->setTitle(tr("%1 wants to join").arg(qt(waiting[i]->machine_name)));
    waiting_rows[i]->setAccessibleName(waiting_rows[i]->title()->text());
    waiting_rows[i]->setIcon(symbol(Symbol::people, 16, secondary_color(palette())));
  }
  footer()->setStatus(pane_.admitting_ == id_ ? pane_.model_.message(Model::Message::desk)
                                              : std::nullopt);
}

QWidget* make_desks_pane(Model& model, QWidget* parent) { return new DesksPane(model, parent); }

}  // namespace veldrune::app
