#include "app/panes/shortcuts_pane.hpp"

#include <set>

#include "app/panes/shortcut_row.hpp"
#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

namespace {

bool same_id(const std::string& a, const std::string& b) {
  return qt(a).compare(qt(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

std::vector<ShortcutsPane::Row> ShortcutsPane::rows(
    const AgentState::Shortcuts& shortcuts, const std::vector<AgentState::Computer>& computers) {
  std::vector<Row> out;
  std::set<std::string> used;
  for (const AgentState::Computer& computer : computers) {
    if (!computer.same_monitor) continue;
    auto stored =
        std::find_if(shortcuts.nodes.begin(), shortcuts.nodes.end(),
                     [&](const auto& entry) { return same_id(entry.first, computer.node_id); });
    if (stored != shortcuts.nodes.end()) {
      out.push_back({stored->first, computer.machine_name, stored->second});
      used.insert(stored->first);
    } else {
      out.push_back({computer.node_id, computer.machine_name, ""});
    }
  }
  // std::map keeps its keys in byte order, which for UTF-8 is the order of code points.
  for (const auto& [id, keys] : shortcuts.nodes) {
    if (used.contains(id)) continue;
    auto named =
        std::find_if(computers.begin(), computers.end(),
                     [&](const AgentState::Computer& c) { return same_id(c.node_id, id); });
    out.push_back({id, named != computers.end() ? named->machine_name : id, keys});
  }
  return out;
}

ShortcutsPane::ShortcutsPane(Model& model, QWidget* parent)
    : Form(parent),
      model_(model),
      section_(add(new FormSection(tr("Switch shortcuts")))),
      enabled_(section_->add(new ToggleRow(tr("Keyboard shortcuts")))),
      quick_(section_->add(new ShortcutRow(
          tr("Next computer"), {}, /*removable=*/false, /*singleKeys=*/false,
          [this](const QString& keys) { model_.setQuickShortcut(keys.toStdString()); }))),
      node_rows_(section_->rows()) {
  section_->footer()->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  connect(enabled_->toggle(), &Switch::flipped, this,
          [this](bool wanted) { model_.setShortcutsEnabled(wanted); });
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::settings) refresh();
  });
  refresh();
}

void ShortcutsPane::refresh() {
  const AgentState::Shortcuts shortcuts = model_.shortcuts();
  enabled_->toggle()->setOn(shortcuts.enabled);
  section_->footer()->setStatus(
      shortcuts.enabled
          ? std::optional<QString>(tr("Type a shortcut like Ctrl+Alt+1. Win is the Super key."))
          : std::nullopt);
  set_shown(quick_, shortcuts.enabled);
  quick_->setCurrent(qt(shortcuts.quick));

  std::vector<Row> list =
      shortcuts.enabled ? rows(shortcuts, model_.state().computers) : std::vector<Row>{};
  // Two computers whose ids differ only in case can meet one stored key: one row for it.
  std::set<std::string> seen;
  std::erase_if(list, [&](const Row& row) { return !seen.insert(row.id).second; });
  std::vector<std::string> ids;
  for (const Row& row : list) ids.push_back(row.id);
  const int first = section_->rows()->indexOf(quick_) + 1;
  std::vector<ShortcutRow*> widgets = node_rows_.sync(ids, first, [this](const std::string& id) {
    return new ShortcutRow(
        {}, {}, /*removable=*/true, /*singleKeys=*/false,
        [this, id](const QString& keys) { model_.setNodeShortcut(id, keys.toStdString()); });
  });
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    widgets[i]->setName(qt(list[i].name));
    widgets[i]->setCurrent(qt(list[i].keys));
  }
}

QWidget* make_shortcuts_pane(Model& model, QWidget* parent) {
  return new ShortcutsPane(model, parent);
}

}  // namespace veldrune::app
