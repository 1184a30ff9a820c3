// The tray's menu: this computer's name, what is wrong with the engine (with "Start Engine"
// after it was quit), the file paste in progress, the computers online, then About, Settings
// and Quit. `menu_items` gives it as data; `MenuContent` keeps a QMenu
// equal to it as the state changes.
#pragma once

#include <QMenu>
#include <QObject>
#include <string>
#include <vector>

#include "app/model/model.hpp"

namespace veldrune::app {

struct MenuItem {
  enum class Kind { text, divider, about, settings, quit, startEngine };
  Kind kind;
  std::string title;
  std::string id;  // a computer's node id for its line

  bool operator==(const MenuItem&) const = default;
};

std::vector<MenuItem> menu_items(const Model& model);

class MenuContent final : public QObject {
  Q_OBJECT
 public:
  // Runs when About, Settings or Quit is chosen.
  struct Actions {
    std::function<void()> about;
    std::function<void()> settings;
    std::function<void()> quit;
  };

  MenuContent(Model& model, Actions actions, QObject* parent = nullptr);
  QMenu* menu() { return &menu_; }

 private:
  void rebuild();

  Model& model_;
  Actions actions_;
  QMenu menu_;
  std::vector<MenuItem> shown_;
};

}  // namespace veldrune::app
