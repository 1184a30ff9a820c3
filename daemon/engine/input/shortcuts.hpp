// Global shortcuts: the binding table built from the settings and the screen layout, handed
// to the platform's capture (which carries out mouse shortcuts and reports the rest), the key
// chords the capture callback matches while the keyboard drives another computer, and what
// each action does when pressed.
#pragma once

#include <cstddef>

namespace veldrune {

class Engine;

// Rebuilds the bindings and key chords and registers the texts with the capture.
void apply_shortcuts(Engine& engine);
// The capture hides the pointer of this computer while another is driven, as set.
void apply_hide_pointer(Engine& engine);
// Runs the action of one binding (on a task thread).
void on_shortcut(Engine& engine, std::size_t index);

}  // namespace veldrune
