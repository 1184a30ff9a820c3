// Stands in for the pane until it is built; the file goes when the pane's own does.
#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

QWidget* make_general_pane(Model&, QWidget* parent) { return unbuilt_pane("General", parent); }

}  // namespace veldrune::app
