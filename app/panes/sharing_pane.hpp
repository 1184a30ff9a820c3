// The Sharing tab: whether this keyboard and mouse are shared, whether input from the others
// is accepted, pointer hiding, the clipboard, sound, and the multi-paired keyboard mark.
#pragma once

#include "app/panes/form.hpp"

namespace veldrune::app {

class SharingPane final : public Form {
  Q_OBJECT
 public:
  explicit SharingPane(Model& model, QWidget* parent = nullptr);
  void refresh();

  ManagedNote* managedNote() const { return managed_; }
  FormSection* inputSection() const { return input_; }
  FormSection* clipboardSection() const { return clipboard_; }
  FormSection* soundSection() const { return sound_; }
  FormSection* keyboardSection() const { return keyboard_; }

 private:
  Model& model_;
  ManagedNote* managed_;
  FormSection* input_;
  FormSection* clipboard_;
  FormSection* sound_;
  FormSection* keyboard_;
};

}  // namespace veldrune::app
