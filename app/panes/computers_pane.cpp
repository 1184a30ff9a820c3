#include "app/panes/computers_pane.hpp"

#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QTransform>

#include "app/panes/symbols.hpp"
#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

namespace {

constexpr const char* kDot = " \u00B7 ";

bool starts_with(const std::string& text, const std::string& start) {
  return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

std::string identity_part(const std::string& identity) {
  return identity.empty() ? std::string() : "ID " + identity;
}

std::vector<std::string> keys_of(const std::vector<AgentState::Computer>& list) {
  std::vector<std::string> keys;
  for (const AgentState::Computer& c : list) keys.push_back(c.node_id);
  return keys;
}

// The others header: "Other computers", the count and a chevron turned down while open.
class OthersHeader final : public QAbstractButton {
 public:
  explicit OthersHeader(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void present(int count, bool expanded) {
    if (count_ == count && expanded_ == expanded && !accessibleName().isEmpty()) return;
    count_ = count;
    expanded_ = expanded;
    setToolTip(expanded ? tr("Hide") : tr("Show"));
    setAccessibleName(tr("Other computers") + " " + QString::number(count));
    update();
  }
  QSize sizeHint() const override {
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    return {200, QFontMetrics(bold).height() + 6};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    p.setFont(bold);
    QRect area = contentsRect();
    QString title = tr("Other computers");
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, title);
    int x = area.left() + QFontMetrics(bold).horizontalAdvance(title) + 6;
    p.setFont(font());
    p.setPen(secondary_color(palette()));
    p.drawText(QRect(x, area.top(), area.width() - x, area.height()),
               Qt::AlignLeft | Qt::AlignVCenter, QString::number(count_));
    QPixmap chevron = symbol(Symbol::chevron, 11, secondary_color(palette()));
    QPointF centre(area.right() - 8, area.center().y() + 0.5);
    p.translate(centre);
    if (expanded_) p.rotate(90);
    p.drawPixmap(QPointF(-5.5, -5.5), chevron);
    if (hasFocus()) {
      p.resetTransform();
      QColor ring = palette().color(QPalette::Highlight);
      ring.setAlphaF(0.5);
      p.setPen(QPen(ring, 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
  }

 private:
  int count_ = -1;
  bool expanded_ = false;
};

QString default_footer(Model& model, bool with_default) {
  const std::optional<std::string>& message = model.message(Model::Message::computer);
  if (message) return qt(*message);
  return with_default ? QObject::tr("Nothing is shared until both computers allow it.") : QString();
}

}  // namespace

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += kDot;
    out += part;
  }
  return out;
}

std::string osLabel(const std::optional<std::string>& os) {
  if (os == "windows") return "Windows";
  if (os == "macos") return "Mac";
  if (os == "linux") return "Linux";
  return "";
}

std::string computerNote(const AgentState::Computer& computer) {
  if (computer.key_conflict || !computer.isOnline()) return "";
  const std::string& text = computer.relation_text;
  const std::string open = "On this monitor (";
  if (starts_with(text, open) && text.size() > open.size() && text.back() == ')') {
    return text.substr(open.size(), text.size() - open.size() - 1);
  }
  if (text == "On this monitor" || text == "Another monitor" || text == "Nothing shared" ||
      text == "Folders and SSH allowed" || text.empty()) {
    return "";
  }
  std::string note = text;
  if (note[0] >= 'A' && note[0] <= 'Z') note[0] = static_cast<char>(note[0] - 'A' + 'a');
  return note;
}

std::string olderNote(const AgentState::Computer& computer) {
  if (computer.outdated != true) return "";
  if (!computer.ver || computer.ver->empty()) return "Runs an older Veldrune";
  return "Runs an older Veldrune (" + *computer.ver + ")";
}

ComputerLists partition(const std::vector<AgentState::Computer>& computers) {
  ComputerLists lists;
  for (const AgentState::Computer& c : computers) {
    if (!c.isOnline()) {
      lists.offline.push_back(c);
    } else if (c.same_monitor) {
      lists.onThisMonitor.push_back(c);
    } else {
      lists.othersOnline.push_back(c);
    }
  }
  return lists;
}

QWidget* make_computers_pane(Model& model, QWidget* parent) {
  return new ComputersPane(model, parent);
}

// --- ComputerRows

ComputerRows::ComputerRows(ComputersPane& pane, Model& model, bool onThisMonitor, QWidget* parent)
    : QWidget(parent), pane_(pane), model_(model), onThisMonitor_(onThisMonitor) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  row_ = new FormRow({}, this);
  column->addWidget(row_);
  checkAgain_ = row_->addButton(tr("Check again"), [this] { model_.checkAgain(computer_); });
  forgetAsking_ = row_->addButton(tr("Forget\u2026"), [this] { pane_.confirmForget(computer_); });
  forgetNow_ = row_->addButton(tr("Forget"), [this] { model_.forget(computer_); });
  if (onThisMonitor_) return;
  tools_ = new ToggleRow(tr("Allow folders and SSH"), this);
  monitor_ = new ToggleRow(tr("Uses this monitor"), this);
  column->addWidget(tools_);
  column->addWidget(monitor_);
  connect(tools_->toggle(), &Switch::flipped, this, [this](bool wanted) {
    model_.setTrust(computer_, wanted, computer_.approved_same_monitor);
  });
  connect(monitor_->toggle(), &Switch::flipped, this, [this](bool wanted) {
    if (wanted) {
      pane_.confirmUsesMonitor(computer_);
    } else {
      model_.setTrust(computer_, computer_.allow_tools, false);
    }
  });
}

void ComputerRows::present(const AgentState::Computer& computer) {
  computer_ = computer;
  const AgentState::Computer& c = computer_;
  row_->setTitle(qt(c.machine_name));
  std::vector<FormRow::Line> lines;
  if (onThisMonitor_) {
    lines.push_back({qt(joined({osLabel(c.os), c.address, computerNote(c)}))});
  } else {
    lines.push_back(
        {qt(joined({osLabel(c.os), c.address, identity_part(c.identity), computerNote(c)})),
         FormRow::Tone::secondary, true});
  }
  if (std::string older = olderNote(c); !older.empty()) lines.push_back({qt(older)});
  if (c.key_conflict && !onThisMonitor_) {
    lines.push_back({tr("Identity changed. Forget it to trust it again."), FormRow::Tone::warning});
  }
  row_->setLines(lines);
  bool check = c.check_again == true;
  bool actions = check || (c.remembered() && !c.key_conflict);
  if (!onThisMonitor_ && c.key_conflict) actions = false;
  set_shown(checkAgain_, actions && check);
  set_shown(forgetAsking_, actions && c.remembered() && !c.key_conflict);
  set_shown(forgetNow_, !onThisMonitor_ && c.key_conflict);
  QString name = qt(c.machine_name);
  checkAgain_->setAccessibleName(tr("Check again") + " " + name);
  forgetAsking_->setAccessibleName(tr("Forget") + " " + name);
  forgetNow_->setAccessibleName(tr("Forget") + " " + name);
  if (tools_ != nullptr) {
    set_shown(tools_, !c.key_conflict);
    set_shown(monitor_, !c.key_conflict);
    tools_->toggle()->setOn(c.allow_tools);
    monitor_->toggle()->setOn(c.approved_same_monitor);
    tools_->toggle()->setAccessibleName(tr("Allow folders and SSH") + " " + name);
    monitor_->toggle()->setAccessibleName(tr("Uses this monitor") + " " + name);
  }
}

void ComputerRows::paintEvent(QPaintEvent*) { paint_separators(this); }

// --- ComputersPane

ComputersPane::ComputersPane(Model& model, QWidget* parent) : Form(parent), model_(model) {
  this_ = add(new FormSection(tr("This computer")));
  thisRow_ = this_->add(new FormRow());
  permissions_ = this_->add(new FormRow(tr("Allow Veldrune to control the keyboard and mouse.")));
  permissions_->setObjectName("permissions");
  permissions_->setIcon(symbol(Symbol::warning, 18, Qt::black));
  permissions_->addButton(tr("Check again"), [this] { model_.requestPermissions(); })
      ->setToolTip(tr("Ask the engine to look at the display's input again"));

  monitor_ = add(new FormSection(tr("On this monitor")));
  unidentified_ = monitor_->add(new FormRow(
      tr("Monitor not identified. Turn on Uses this monitor for each computer on it.")));
  unidentified_->setIcon(symbol(Symbol::warning, 18, Qt::black));
  noneFound_ = monitor_->add(new FormRow());
  noneFound_->setLines({{tr("None found.")}});
  onMonitor_.setLayout(monitor_->rows());

  others_ = add(new SectionGroup());
  auto* header = new OthersHeader(others_);
  othersHeader_ = header;
  others_->setHeaderWidget(header);
  connect(header, &QAbstractButton::clicked, this,
          [this] { model_.setOthersExpanded(!model_.othersExpanded()); });

  offline_ = add(new SectionGroup());
  offline_->setHeader(tr("Not on the network now"));

  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::message ||
        field == Model::Field::othersExpanded) {
      refresh();
    }
  });
  refresh();
}

void ComputersPane::refresh() {
  const AgentState& state = model_.state();
  thisRow_->setTitle(qt(model_.machineName()));
  thisRow_->setLines(
      {{qt(joined({"Linux", identity_part(state.identity)})), FormRow::Tone::secondary, true}});
  bool missing = state.permissions && state.permissions->missing();
  set_shown(permissions_, missing);
  if (missing) {
    // On this desktop the input permissions are the X display and its XInput2 extension.
    std::vector<std::string> needs;
    if (state.permissions->accessibility == false) needs.push_back("a connection to the X display");
    if (state.permissions->input_monitoring == false) needs.push_back("the XInput 2.2 extension");
    std::string list = needs.size() == 2 ? needs[0] + " and " + needs[1] : needs[0];
    permissions_->setLines({{tr("Veldrune needs %1 on this computer.").arg(qt(list))}});
  }

  ComputerLists lists = partition(state.computers);
  set_shown(unidentified_, state.monitor.empty());
  set_shown(noneFound_, lists.onThisMonitor.empty());
  std::vector<ComputerRows*> rows = onMonitor_.sync(
      keys_of(lists.onThisMonitor), 2,
      [this](const std::string&) { return new ComputerRows(*this, model_, true, monitor_); });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i]->present(lists.onThisMonitor[i]);

  // With no other computer listed, the answer for one on this monitor shows under it.
  bool alone = lists.othersOnline.empty() && lists.offline.empty();
  monitor_->footer()->setStatus(alone ? model_.message(Model::Message::computer) : std::nullopt);
  refresh_others(lists.othersOnline, true);
  refresh_offline(lists.offline, lists.othersOnline.empty());
}

void ComputersPane::refresh_others(const std::vector<AgentState::Computer>& list,
                                   bool message_here) {
  set_shown(others_, !list.empty());
  bool expanded = model_.othersExpanded();
  static_cast<OthersHeader*>(othersHeader_)->present(static_cast<int>(list.size()), expanded);
  others_->footer()->setStatus(message_here ? std::optional<QString>(default_footer(model_, true))
                                            : std::nullopt);
  std::vector<FormSection*> sections = others_->sync(
      expanded ? keys_of(list) : std::vector<std::string>{}, [this](const std::string&) {
        auto* section = new FormSection();
        section->add(new ComputerRows(*this, model_, false));
        return section;
      });
  for (std::size_t i = 0; i < sections.size(); ++i) {
    sections[i]->findChild<ComputerRows*>()->present(list[i]);
  }
}

void ComputersPane::refresh_offline(const std::vector<AgentState::Computer>& list,
                                    bool message_here) {
  set_shown(offline_, !list.empty());
  QString footer = default_footer(model_, false);
  offline_->footer()->setStatus(message_here && !footer.isEmpty() ? std::optional<QString>(footer)
                                                                  : std::nullopt);
  std::vector<FormSection*> sections = offline_->sync(keys_of(list), [this](const std::string&) {
    auto* section = new FormSection();
    section->add(new ComputerRows(*this, model_, false));
    return section;
  });
  for (std::size_t i = 0; i < sections.size(); ++i) {
    sections[i]->findChild<ComputerRows*>()->present(list[i]);
  }
}

void ComputersPane::confirmUsesMonitor(const AgentState::Computer& computer) {
  AgentState::Computer asked = computer;  // the dialog acts on the computer as it was
  QString name = asked.machine_name.empty() ? tr("it") : qt(asked.machine_name);
  bool yes = confirm(this, {tr("Does %1 use this monitor?").arg(name),
                            tr("It gets folders and SSH with this computer. Turn on Uses this "
                               "monitor on %1 too.")
                                .arg(name),
                            tr("Yes"), false});
  if (yes) model_.setTrust(asked, true, true);
}

void ComputersPane::confirmForget(const AgentState::Computer& computer) {
  AgentState::Computer asked = computer;
  bool yes = confirm(this, {tr("Forget %1?").arg(qt(asked.machine_name)),
                            tr("Veldrune stops trusting it and forgets everything about it here: "
                               "whether it uses this monitor, its input, folders and SSH. It can "
                               "be added again when it's back."),
                            tr("Forget"), true});
  if (yes) model_.forget(asked);
}

}  // namespace veldrune::app
