// A test screen shown as two XRandR monitors side by side, each half as wide: the left one on
// the screen's first output, the right one without an output. Monitors set by a client last as
// long as its connection, so they vanish with this object. Include after gtest: Xlib defines
// None and Bool as macros.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace veldrune::testing {

class SplitScreen {
 public:
  // Each half is `half_width` by `height` pixels and 254 by 286 mm.
  SplitScreen(const std::string& display, int half_width, int height)
      : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    Window root = DefaultRootWindow(display_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root);
    if (res == nullptr) return;
    if (res->noutput >= 1) output_ = res->outputs[0];
    XRRFreeScreenResources(res);
    if (output_ == 0) return;
    add(root, "LEFT", 0, half_width, height, output_);
    add(root, "RIGHT", half_width, half_width, height, 0);
    XSync(display_, False);
    ok_ = true;
  }
  SplitScreen(const SplitScreen&) = delete;
  SplitScreen& operator=(const SplitScreen&) = delete;
  ~SplitScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool ok() const { return ok_; }
  // The output the left monitor shows.
  RROutput left_output() const { return output_; }

 private:
  void add(Window root, const char* name, int x, int width, int height, RROutput out) {
    XRRMonitorInfo* m = XRRAllocateMonitor(display_, out ? 1 : 0);
    m->name = XInternAtom(display_, name, False);
    m->x = x, m->y = 0, m->width = width, m->height = height, m->mwidth = 254, m->mheight = 286;
    if (out) m->outputs[0] = out;
    XRRSetMonitor(display_, root, m);
    XRRFreeMonitors(m);
  }

  Display* display_ = nullptr;
  RROutput output_ = 0;
  bool ok_ = false;
};

}  // namespace veldrune::testing
