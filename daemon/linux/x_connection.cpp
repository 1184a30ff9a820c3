#include "daemon/linux/x_connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <map>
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

// The open connections, each with the number of its opening and whether it was lost. When
// the server goes away, every connection finds out on its next request, possibly much later:
// the loss is told once, by the first of the connections opened since the last loss told.
struct Connection {
  std::uint64_t opening = 0;
  bool lost = false;
};
std::mutex connections_lock;
std::map<Display*, Connection> connections;  // guarded by connections_lock
std::uint64_t openings = 0;                  // guarded by connections_lock
std::uint64_t told_up_to = 0;                // guarded by connections_lock
XIOErrorHandler previous_io_handler = nullptr;

bool is_ours(Display* display) {
  std::lock_guard lock(connections_lock);
  return connections.contains(display);
}

// Xlib's default prints and ends the process; for our connections the exit handler below
// runs instead.
int on_io_error(Display* display) {
  if (is_ours(display)) return 0;
  return previous_io_handler ? previous_io_handler(display) : 0;
}

void on_connection_lost(Display* display, void*) {
  bool tell = false;
  {
    std::lock_guard lock(connections_lock);
    auto it = connections.find(display);
    if (it == connections.end() || it->second.lost) return;
    it->second.lost = true;
    tell = it->second.opening > told_up_to;
    if (tell) told_up_to = openings;
  }
  if (tell) {
    log_fmt(
        "Lost the connection to the X display {}: keyboard and mouse sharing stop until it is "
        "back.",
        DisplayString(display));
  }
}

}  // namespace

void XDisplayCloser::operator()(Display* display) const {
  if (display == nullptr) return;
  std::uint64_t opening = 0;
  {
    std::lock_guard lock(connections_lock);
    if (auto it = connections.find(display); it != connections.end()) opening = it->second.opening;
  }
  XCloseDisplay(display);  // may still meet the loss: the entry stays until it returns
  // Another thread may have been given the same address by its opening meanwhile.
  std::lock_guard lock(connections_lock);
  auto it = connections.find(display);
  if (it != connections.end() && it->second.opening == opening) connections.erase(it);
}

std::expected<XDisplayPtr, std::string> open_x_display(const std::string& name) {
  static std::once_flag handler_once;
  std::call_once(handler_once, [] {
    XSetErrorHandler(log_x_error);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
  std::string target = name.empty() ? env_var("DISPLAY").value_or("") : name;
  if (target.empty())
    return std::unexpected("No X display is set, so keyboard and mouse are out of reach.");
  Display* display = XOpenDisplay(target.c_str());
  if (display == nullptr) {
    return std::unexpected("Could not connect to the X display " + target + ".");
  }
  {
    std::lock_guard lock(connections_lock);
    connections[display] = Connection{++openings, false};
  }
  XSetIOErrorExitHandler(display, on_connection_lost, nullptr);
  return XDisplayPtr(display);
}

bool x_connection_lost(Display* display) {
  std::lock_guard lock(connections_lock);
  auto it = connections.find(display);
  return it != connections.end() && it->second.lost;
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
