// On a Wayland session the engine reaches only the programs that run through XWayland: the
// settings window says so at its top, with what still works and how to log in to X11.
#pragma once

#include "app/panes/form.hpp"

namespace veldrune::app {

// XDG_SESSION_TYPE is "wayland".
bool wayland_session();

class SessionNotice final : public FormSection {
  Q_OBJECT
 public:
  static constexpr const char* kTitle = "This is a Wayland session";
  static constexpr const char* kText =
      "Veldrune reaches only the programs that run through XWayland here: the pointer and keys "
      "don't go to other computers from Wayland windows, nothing types into them, and the "
      "clipboard is shared with X programs only. Folders, SSH and sound work as usual. For "
      "everything, log out and choose an X11 session (\u201cGNOME on Xorg\u201d) with the gear "
      "button on the login screen.";

  explicit SessionNotice(QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  FormRow* row_;
};

}  // namespace veldrune::app
