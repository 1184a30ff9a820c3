// Stands in for the pane until it is built; the file goes when the pane's own does.
#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

QWidget* make_ssh_pane(Model&, QWidget* parent) { return unbuilt_pane("SSH", parent); }

}  // namespace veldrune::app
