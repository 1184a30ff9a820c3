// Stands in for the sound rows until they are built; the file goes when theirs does.
#include "app/panes/form.hpp"
#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

void add_sharing_sound_rows(Model&, FormSection* section) {
  auto* row = section->add(new FormRow(QObject::tr("Speakers")));
  row->setLines({{QObject::tr("Which computer plays this computer's sound.")}});
}

}  // namespace veldrune::app
