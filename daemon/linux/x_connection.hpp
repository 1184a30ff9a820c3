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

// Opens the named display (empty: $DISPLAY). Neither an X protocol error nor the loss of the
// connection (the X server went away) ends the process, as Xlib's default handlers would:
// protocol errors are logged, and a lost connection is logged once for all connections lost
// with it, after which every request on it does nothing and x_connection_lost answers true.
// Its owner closes it and opens a new one when it next needs the display. Close a lost
// connection on the thread that met the loss, before that thread lets go of it: Xlib keeps it
// locked for that thread, and any other thread that touches it, closing included, waits for
// ever.
std::expected<XDisplayPtr, std::string> open_x_display(const std::string& name);

// True once the connection, opened by open_x_display, was lost.
bool x_connection_lost(Display* display);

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
