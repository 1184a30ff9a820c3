#include "daemon/platform/pointer_hide.hpp"

namespace veldrune {

PointerHide::Result PointerHide::set_enabled(bool on) {
  enabled_ = on;
  return recompute();
}

PointerHide::Result PointerHide::set_suppressed(bool on) {
  suppressed_ = on;
  until_moved_ = false;
  return recompute();
}

PointerHide::Result PointerHide::set_hide_until_moved(bool on) {
  until_moved_ = on && !suppressed_;
  return recompute();
}

PointerHide::Result PointerHide::on_mouse_moved() {
  if (!until_moved_) return kUnchanged;
  until_moved_ = false;
  return recompute();
}

PointerHide::Result PointerHide::reset() {
  suppressed_ = false;
  until_moved_ = false;
  return recompute();
}

PointerHide::Result PointerHide::recompute() {
  bool wanted = enabled_ && (suppressed_ || until_moved_);
  if (wanted == applied_) return kUnchanged;
  applied_ = wanted;
  return wanted ? kHide : kShow;
}

}  // namespace veldrune
