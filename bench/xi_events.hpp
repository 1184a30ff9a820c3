// A connection that hears XInput2 events of a display as soon as the server reports them: the
// raw events of its slave devices (XTest included) and, where asked, the events of its master
// devices. For the benchmarks that time input from one display to another.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <chrono>
#include <initializer_list>
#include <string>

namespace veldrune::bench {

class XiEvents {
 public:
  // `raw`: raw event types of every device, counted once per slave event; `master`: event
  // types of the master devices (a pointer warp, which makes no raw event, among them).
  XiEvents(const std::string& name, std::initializer_list<int> raw,
           std::initializer_list<int> master = {})
      : display_(XOpenDisplay(name.c_str())) {
    int event_base, error_base, major = 2, minor = 2;
    if (display_ == nullptr ||
        !XQueryExtension(display_, "XInputExtension", &opcode_, &event_base, &error_base) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
      return;
    }
    unsigned char raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : raw) XISetMask(raw_bits, type);
    unsigned char master_bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int type : master) XISetMask(master_bits, type);
    XIEventMask masks[] = {{XIAllDevices, sizeof raw_bits, raw_bits},
                           {XIAllMasterDevices, sizeof master_bits, master_bits}};
    XISelectEvents(display_, DefaultRootWindow(display_), masks, master.size() == 0 ? 1 : 2);
    XSync(display_, False);
    ok_ = true;
  }
  ~XiEvents() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XiEvents(const XiEvents&) = delete;
  XiEvents& operator=(const XiEvents&) = delete;
  bool ok() const { return ok_; }

  // Forgets what has arrived so far.
  void drain() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // Waits (at most `limit`) for the next event asked for.
  bool next(std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != opcode_) continue;
        if (!XGetEventData(display_, cookie)) continue;
        bool counts = true;
        if (is_raw(cookie->evtype)) {
          auto* raw = static_cast<XIRawEvent*>(cookie->data);
          counts = raw->deviceid == raw->sourceid;  // the slave's copy, once per event
        }
        XFreeEventData(display_, cookie);
        if (counts) return true;
      }
      pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&pfd, 1, 5);
    }
    return false;
  }

 private:
  static bool is_raw(int type) { return type >= XI_RawKeyPress && type <= XI_RawMotion; }

  Display* display_;
  int opcode_ = 0;
  bool ok_ = false;
};

}  // namespace veldrune::bench
