// The Screens page of the settings window: a computer waiting to join this desk, a layout
// another computer offers, why the layout is unavailable, the screens editor with its clear
// action and status line, a hand-set monitor group, the computers that need attention, and
// the layout options.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "app/model/model.hpp"

namespace veldrune::app {

struct Attention {
  std::string node_id;
  std::string name;
  std::string warning;
  bool operator==(const Attention&) const = default;
};

// The computers of the layout that cannot take the pointer, each once, with why.
std::vector<Attention> attention(const ScreenLayout& layout);

// The page for the settings window's Screens tab; it follows the model on its own.
QWidget* make_screens_page(Model& model, QWidget* parent);

}  // namespace veldrune::app
