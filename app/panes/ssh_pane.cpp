#include "app/panes/ssh_pane.hpp"

#include <QEvent>
#include <QFontDatabase>
#include <QPushButton>
#include <algorithm>

#include "app/panes/computers_pane.hpp"
#include "app/panes/engine_line.hpp"
#include "app/panes/symbols.hpp"
#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

// One other computer: its name and system, its SSH state and where ssh reaches it, and for a
// computer SSH works with, "Copy" and "Open terminal".
class SshPeerRow final : public FormRow {
 public:
  explicit SshPeerRow(Model& model) : model_(model) {
    works_offline(this);  // copies and opens a terminal here
    title()->setTextFormat(Qt::RichText);
    copy_ = addButton(tr("Copy"), [this] { model_.copySsh(peer_); });
    terminal_ = addButton(tr("Open terminal"), [this] { model_.openTerminal(peer_.alias); });
  }

  void show_peer(const AgentState::SshPeer& peer) {
    peer_ = peer;
    const QString os = qt(osLabel(peer.os));
    set_title(os);
    std::vector<Line> lines = {
        {qt(peer.state), peer.ready ? Tone::primary : Tone::secondary, peer.ready}};
    const std::string target = peer.target();
    if (!target.empty()) lines.push_back({qt(target), Tone::secondary, true});
    setLines(lines);
    QFont font = caption_font(this->font());
    if (peer.ready) font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (line(0)->font() != font) line(0)->setFont(font);
    set_shown(copy_, peer.ready);
    set_shown(terminal_, peer.ready);
    const QString tip = tr("Copy ssh %1").arg(qt(peer.alias));
    if (copy_->toolTip() != tip) copy_->setToolTip(tip);
    QStringList spoken = {qt(peer.machine_name)};
    if (!os.isEmpty()) spoken << os;
    spoken << qt(peer.state);
    if (!target.empty()) spoken << qt(target);
    setAccessibleName(spoken.join(", "));
  }

 protected:
  void changeEvent(QEvent* event) override {
    FormRow::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) set_title(qt(osLabel(peer_.os)));
  }

 private:
  // The name, then two spaces and the system in the secondary colour.
  void set_title(const QString& os) {
    QString text = qt(peer_.machine_name).toHtmlEscaped();
    if (!os.isEmpty()) {
      const QPalette base = parentWidget() ? parentWidget()->palette() : palette();
      text += QString("&nbsp;&nbsp;<span style=\"color:%1\">%2</span>")
                  .arg(secondary_color(base).name(), os.toHtmlEscaped());
    }
    setTitle(text);
  }

  Model& model_;
  AgentState::SshPeer peer_;
  QPushButton* copy_;
  QPushButton* terminal_;
};

SshPane::SshPane(Model& model, QWidget* parent)
    : Form(parent),
      model_(model),
      note_(add(new ManagedNote())),
      main_(add(new FormSection())),
      enabled_(main_->add(new ToggleRow(tr("Automatic SSH")))),
      problem_(main_->add(new FormRow())),
      computers_(add(new FormSection())),
      header_(new HeaderWithAction(tr("Computers"), tr("Copy all"), false,
                                   [this] { model_.copyAllSsh(); })),
      peers_(computers_->rows()) {
  header_->setToolTip(tr("Copy ~/.ssh/config entries for these computers"));
  computers_->setHeaderWidget(header_);
  works_offline(header_);
  // On Linux the engine's problem names the command that fixes it; it can be selected and
  // copied from here.
  problem_->title()->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                             Qt::TextSelectableByKeyboard);
  connect(enabled_->toggle(), &Switch::flipped, this,
          [this](bool wanted) { model_.setSsh(wanted); });
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::message) refresh();
  });
  refresh();
}

void SshPane::changeEvent(QEvent* event) {
  Form::changeEvent(event);
  // The icons are drawn in colours of the palette.
  // Children get the new palette after this event: draw them again once they have it.
  if (event->type() == QEvent::PaletteChange) {
    QMetaObject::invokeMethod(
        this, [this] { refresh(); }, Qt::QueuedConnection);
  }
}

void SshPane::refresh() {
  const AgentState::SshState& ssh = model_.state().ssh;
  const bool turned_off = model_.isTurnedOff("AllowSsh");
  set_shown(note_, turned_off);

  std::vector<FormRow::Line> lines = {
      {tr("Sets up keys so ssh <name> works between these computers.")}};
  if (turned_off) lines.push_back({tr(Model::byAdmin)});
  enabled_->setLines(lines);
  enabled_->toggle()->setOn(ssh.enabled);
  enabled_->toggle()->setEnabled(!turned_off);
  main_->footer()->setStatus(model_.message(Model::Message::ssh));

  set_shown(problem_, ssh.problem.has_value());
  if (ssh.problem) {
    problem_->setTitle(qt(*ssh.problem));
    if (problem_->accessibleName() != problem_->title()->text())
      problem_->setAccessibleName(problem_->title()->text());
    problem_->setIcon(symbol(Symbol::warning, 16, warning_color(palette())));
  }

  const bool listed = ssh.enabled && !ssh.peers.empty();
  set_shown(computers_, listed);
  std::vector<const AgentState::SshPeer*> shown;
  std::vector<std::string> ids;
  if (listed) {
    for (const AgentState::SshPeer& peer : ssh.peers) {
      if (std::find(ids.begin(), ids.end(), peer.node_id) != ids.end()) continue;
      ids.push_back(peer.node_id);
      shown.push_back(&peer);
    }
  }
  std::vector<SshPeerRow*> rows =
      peers_.sync(ids, 0, [this](const std::string&) { return new SshPeerRow(model_); });
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i]->show_peer(*shown[i]);
}

FormRow* SshPane::peerRow(const std::string& node_id) const { return peers_.find(node_id); }

QWidget* make_ssh_pane(Model& model, QWidget* parent) { return new SshPane(model, parent); }

}  // namespace veldrune::app
