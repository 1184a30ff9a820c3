// One connection to an X server, closed once, and the screen rectangles it reports.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

// Xlib's own declaration, without its macros (None, Bool, Status) in every includer.
typedef struct _XDisplay Display;

namespace veldrune {

struct XDisplayCloser {
  void operator()(Display* display) const;
};
using XDisplayPtr = std::unique_ptr<Display, XDisplayCloser>;

// Opens the named display (empty: $DISPLAY) and makes X protocol errors non-fatal for the
// whole process: they are logged, because the default handler would end the engine.
std::expected<XDisplayPtr, std::string> open_x_display(const std::string& name);

struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool contains(std::int64_t px, std::int64_t py) const {
    return px >= x && px < std::int64_t{x} + width && py >= y && py < std::int64_t{y} + height;
  }
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The active monitors, the primary one first; the whole root window when XRandR has none.
std::vector<ScreenRect> x_screen_rects(Display* display);

}  // namespace veldrune
