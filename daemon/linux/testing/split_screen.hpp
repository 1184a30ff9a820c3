// A test screen shown as two XRandR monitors side by side, each half as wide: the left one on
// the screen's first output, the right one without an output. The monitors outlive this object:
// the server keeps them after the connection that set them closes. Include after gtest: Xlib
// defines None and Bool as macros.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <string>

namespace veldrune::testing {

// Sets a monitor named `name` at (x, 0), 254 by 286 mm, showing `output` (0: none).
inline void set_monitor(Display* display, const char* name, int x, int width, int height,
                        RROutput output) {
  XRRMonitorInfo* m = XRRAllocateMonitor(display, output ? 1 : 0);
  m->name = XInternAtom(display, name, False);
  m->x = x, m->y = 0, m->width = width, m->height = height, m->mwidth = 254, m->mheight = 286;
  if (output) m->outputs[0] = output;
  XRRSetMonitor(display, DefaultRootWindow(display), m);
  XRRFreeMonitors(m);
}

class SplitScreen {
 public:
  // Each half is `half_width` by `height` pixels and 254 by 286 mm.
  SplitScreen(const std::string& display, int half_width, int height)
      : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, DefaultRootWindow(display_));
    if (res == nullptr) return;
    if (res->noutput >= 1) output_ = res->outputs[0];
    XRRFreeScreenResources(res);
    if (output_ == 0) return;
    set_monitor(display_, "LEFT", 0, half_width, height, output_);
    set_monitor(display_, "RIGHT", half_width, half_width, height, 0);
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
  Display* display_ = nullptr;
  RROutput output_ = 0;
  bool ok_ = false;
};

}  // namespace veldrune::testing
