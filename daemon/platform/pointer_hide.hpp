// Whether the pointer should be hidden. Hiding is wanted when the user's setting allows it
// and either local input is being forwarded to another computer or the pointer is to stay
// hidden until the mouse moves. Each operation says what to do about it now.
//
// Not thread-safe: the platform object that owns one guards it with its own mutex.
#pragma once

#include <cstdint>

namespace veldrune {

class PointerHide {
 public:
  enum Result : std::uint8_t { kShow = 0, kHide = 1, kUnchanged = 2 };

  Result set_enabled(bool on);
  // Forwarding starts or ends; either way an earlier "until moved" request is over.
  Result set_suppressed(bool on);
  // Ignored while suppressed: the pointer is hidden anyway and a move must not show it.
  Result set_hide_until_moved(bool on);
  // Ends an "until moved" hiding; otherwise changes nothing.
  Result on_mouse_moved();
  Result reset();

  bool enabled() const { return enabled_; }
  bool suppressed() const { return suppressed_; }
  bool until_moved() const { return until_moved_; }
  bool applied() const { return applied_; }

 private:
  Result recompute();

  bool enabled_ = false;
  bool suppressed_ = false;
  bool until_moved_ = false;
  bool applied_ = false;
};

}  // namespace veldrune
