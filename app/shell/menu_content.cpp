#include "app/shell/menu_content.hpp"

namespace veldrune::app {

std::vector<MenuItem> menu_items(const Model& model) {
  using Kind = MenuItem::Kind;
  std::vector<MenuItem> items = {{Kind::text, model.machineName(), {}}};
  if (const auto& notice = model.engineNotice()) {
    items.push_back({Kind::text, notice->text, {}});
    if (notice->offer_start) items.push_back({Kind::startEngine, "Start Engine", {}});
  }
  items.push_back({Kind::divider, {}, {}});
  const AgentState& state = model.state();
  if (!state.transfers.empty()) {
    if (auto line = state.transfers.front().line()) {
      items.push_back({Kind::text, *line, {}});
      items.push_back({Kind::divider, {}, {}});
    }
  }
  bool any_online = false;
  for (const auto& computer : state.computers) {
    if (!computer.isOnline()) continue;
    any_online = true;
    items.push_back({Kind::text, computer.machine_name, computer.id()});
  }
  if (!any_online) items.push_back({Kind::text, "No computers found", {}});
  items.push_back({Kind::divider, {}, {}});
  items.push_back({Kind::about, "About Veldrune", {}});
  items.push_back({Kind::settings, "Settings\u2026", {}});
  items.push_back({Kind::quit, "Quit Veldrune", {}});
  return items;
}

MenuContent::MenuContent(Model& model, Actions actions, QObject* parent)
    : QObject(parent), model_(model), actions_(std::move(actions)) {
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::engine) rebuild();
  });
  rebuild();
}

void MenuContent::rebuild() {
  std::vector<MenuItem> items = menu_items(model_);
  if (items == shown_) return;  // an open menu is left alone when nothing changed
  shown_ = std::move(items);
  menu_.clear();
  for (const MenuItem& item : shown_) {
    QString title = QString::fromStdString(item.title);
    switch (item.kind) {
      case MenuItem::Kind::text:
        menu_.addAction(title)->setEnabled(false);
        break;
      case MenuItem::Kind::divider:
        menu_.addSeparator();
        break;
      case MenuItem::Kind::startEngine:
        connect(menu_.addAction(title), &QAction::triggered, this,
                [this] { model_.startEngine(); });
        break;
      case MenuItem::Kind::about:
        connect(menu_.addAction(title), &QAction::triggered, this, [this] { actions_.about(); });
        break;
      case MenuItem::Kind::settings: {
        QAction* action = menu_.addAction(title);
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
        connect(action, &QAction::triggered, this, [this] { actions_.settings(); });
        break;
      }
      case MenuItem::Kind::quit: {
        QAction* action = menu_.addAction(title);
        action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
        connect(action, &QAction::triggered, this, [this] { actions_.quit(); });
        break;
      }
    }
  }
}

}  // namespace veldrune::app
