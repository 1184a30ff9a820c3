#include "daemon/linux/x_connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>

#include "core/files.hpp"
#include "core/log.hpp"

namespace veldrune {
namespace {

int log_x_error(Display* display, XErrorEvent* error) {
  char text[256] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  log_fmt("X error: {} (request {}.{})", text, static_cast<int>(error->request_code),
          static_cast<int>(error->minor_code));
  return 0;
}

}  // namespace

void XDisplayCloser::operator()(Display* display) const {
  if (display != nullptr) XCloseDisplay(display);
}

std::expected<XDisplayPtr, std::string> open_x_display(const std::string& name) {
  static std::once_flag handler_once;
  std::call_once(handler_once, [] { XSetErrorHandler(log_x_error); });
  std::string target = name.empty() ? env_var("DISPLAY").value_or("") : name;
  if (target.empty())
    return std::unexpected("No X display is set, so keyboard and mouse are out of reach.");
  Display* display = XOpenDisplay(target.c_str());
  if (display == nullptr) {
    return std::unexpected("Could not connect to the X display " + target + ".");
  }
  return XDisplayPtr(display);
}

std::vector<ScreenRect> x_screen_rects(Display* display) {
  std::vector<ScreenRect> rects;
  Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    if (m.width <= 0 || m.height <= 0) continue;
    ScreenRect rect{m.x, m.y, m.width, m.height};
    if (m.primary) {
      rects.insert(rects.begin(), rect);
    } else {
      rects.push_back(rect);
    }
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  if (rects.empty()) {
    int screen = DefaultScreen(display);
    rects.push_back({0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)});
  }
  return rects;
}

}  // namespace veldrune
