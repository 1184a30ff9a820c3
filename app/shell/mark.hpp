// The product's mark for the tray: a monitor with the number of computers on this monitor,
// drawn in one colour that suits the panel (dark on a light panel, light on a dark one).
#pragma once

#include <QIcon>
#include <QImage>

#include "app/model/agent_state.hpp"
#include "app/shell/appearance.hpp"

namespace veldrune::app {

class VeldruneMark {
 public:
  static constexpr int kSize = 18;  // points

  // The number drawn: 1 below 2, 4 above 4.
  static int shown_count(int count);
  // The mark for the count on a panel of that appearance, `scale` pixels per point.
  static QImage image(int count, Appearance panel, int scale = 1);
  // The mark at the sizes trays ask for.
  static QIcon icon(int count, Appearance panel);
};

// The count the mark shows: this computer and every computer on its monitor.
int mark_count(const AgentState& state);

}  // namespace veldrune::app
