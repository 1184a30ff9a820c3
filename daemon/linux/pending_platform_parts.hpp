// Stand-ins for two shared platform pieces that are being written elsewhere: the shortcut
// parser and the pointer-hiding state machine. They follow the same names and results so
// that the capture switches over by changing one include and one using-declaration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veldrune::linux_pending {

struct ParsedShortcut {
  std::uint16_t kind = 2;  // 0 key, 1 mouse button, 2 invalid
  std::uint16_t vk = 0;
  std::uint32_t button = 0;
  std::uint32_t modifiers = 0;  // 1 Alt, 2 Control, 4 Shift, 8 Win
};

std::uint32_t shortcut_modifier_bit(std::string_view word);
ParsedShortcut parse_shortcut(std::string_view text);

class PointerHide {
 public:
  enum Answer : std::uint8_t { kShow = 0, kHide = 1, kUnchanged = 2 };
  Answer set_enabled(bool v);
  Answer set_suppressed(bool v);
  Answer set_hide_until_moved(bool v);
  Answer on_mouse_moved();
  Answer reset();
  bool applied() const { return applied_; }
  bool until_moved() const { return until_moved_; }

 private:
  Answer recompute();
  bool enabled_ = false, suppressed_ = false, until_moved_ = false, applied_ = false;
};

}  // namespace veldrune::linux_pending
