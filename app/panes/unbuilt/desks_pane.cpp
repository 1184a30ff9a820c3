// Stands in for the pane until it is built; the file goes when the pane's own does.
#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

QWidget* make_desks_pane(Model&, QWidget* parent) { return unbuilt_pane("Desks", parent); }

}  // namespace veldrune::app
