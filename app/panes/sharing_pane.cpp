#include "app/panes/sharing_pane.hpp"

#include "app/panes/tab_panes.hpp"

namespace veldrune::app {

QWidget* make_sharing_pane(Model& model, QWidget* parent) { return new SharingPane(model, parent); }

SharingPane::SharingPane(Model& model, QWidget* parent) : Form(parent), model_(model) {
  managed_ = add(new ManagedNote());

  input_ = add(new FormSection(tr("Keyboard and mouse")));
  // Each switch sends its one flag; the model shows the new value at once.
  struct Flag {
    const char* title;
    const char* detail;
    const char* key;
    bool AgentState::InputSharing::*value;
    int which;
  };
  const Flag flags[] = {
      {"Share this keyboard and mouse", nullptr, "ShareLocalInput",
       &AgentState::InputSharing::share, 0},
      {"Accept mouse from other computers", nullptr, "AllowRemoteMouseControl",
       &AgentState::InputSharing::accept_mouse, 1},
      {"Accept keyboard from other computers", nullptr, "AllowRemoteKeyboardControl",
       &AgentState::InputSharing::accept_keyboard, 2},
      {"Hide the pointer on screens you're not using",
       "One pointer on the desk: the screens your keyboard and mouse have left don't show theirs.",
       "HideInactivePointer", &AgentState::InputSharing::hide_pointer, 3},
  };
  for (const Flag& flag : flags) {
    std::optional<QString> detail;
    if (flag.detail != nullptr) detail = tr(flag.detail);
    auto value = flag.value;
    int which = flag.which;
    input_->add(new PolicyToggle(model_, tr(flag.title), detail, flag.key,
                                 {[this, value] {
                                    const auto& sharing = model_.state().input_sharing;
                                    return sharing ? (*sharing).*value : false;
                                  },
                                  [this, which](bool on) {
                                    std::optional<bool> given[4];
                                    given[which] = on;
                                    model_.setInputSharing(given[0], given[1], given[2], given[3]);
                                  }}));
  }

  clipboard_ = add(new FormSection());
  clipboard_->add(new PolicyToggle(
      model_, tr("Share clipboard"), std::nullopt, "EnableSmartClipboard",
      {[this] { return model_.clipboardOn(); }, [this](bool on) { model_.setClipboardSync(on); }}));

  sound_ = add(new FormSection(tr("Sound")));
  add_sharing_sound_rows(model_, sound_);

  keyboard_ = add(new FormSection(tr("Keyboard")));
  auto* paired = keyboard_->add(new FormRow(
      tr("A keyboard here is paired with several computers. Keep it switched to this computer so "
         "Veldrune can share it.")));
  paired->addButton(tr("Not any more"), [this] { model_.setMultiPairedKeyboard(false); });

  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state || field == Model::Field::settings) refresh();
  });
  refresh();
}

void SharingPane::refresh() {
  const AgentState& state = model_.state();
  set_shown(managed_, model_.sharingManaged());
  set_shown(input_, state.input_sharing.has_value());
  set_shown(sound_, state.sound.has_value());
  set_shown(keyboard_, state.sound && state.sound->multi_paired_keyboard);
}

}  // namespace veldrune::app
