// Time from an injected XTest key event to its XInput2 raw event on a private Xvfb display:
// the part of the input path that the X server adds. Prints median and 99th percentile.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "daemon/linux/input_injection.hpp"
#include "daemon/linux/testing/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Waits (bounded) for the next raw key event of a slave device on the listener.
bool wait_raw_key(Display* display, int opcode) {
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != opcode) continue;
      if (!XGetEventData(display, cookie)) continue;
      auto* raw = static_cast<XIRawEvent*>(cookie->data);
      bool slave_copy = raw->deviceid == raw->sourceid;
      XFreeEventData(display, cookie);
      if (slave_copy) return true;
    }
    pollfd pfd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&pfd, 1, 10);
  }
  return false;
}

}  // namespace

int main() {
  veldrune::testing::Xvfb xvfb;
  if (!xvfb.ok()) {
    std::puts("Xvfb did not start");
    return 1;
  }
  Display* listener = XOpenDisplay(xvfb.display().c_str());
  int opcode = 0, event_base = 0, error_base = 0, major = 2, minor = 2;
  if (listener == nullptr ||
      !XQueryExtension(listener, "XInputExtension", &opcode, &event_base, &error_base) ||
      XIQueryVersion(listener, &major, &minor) != Success) {
    std::puts("no XInput2 on the test display");
    return 1;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISelectEvents(listener, DefaultRootWindow(listener), &mask, 1);
  XSync(listener, False);

  veldrune::LinuxInputInjection injection{xvfb.display()};
  constexpr int kEvents = 1000;
  std::vector<double> micros;
  micros.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    veldrune::InputEvent event;
    event.type = i % 2 == 0 ? veldrune::InputEvent::kKeyDown : veldrune::InputEvent::kKeyUp;
    event.vk = 0x41;
    auto start = Clock::now();
    injection.inject(event);
    if (!wait_raw_key(listener, opcode)) {
      std::printf("event %d never arrived\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf(
      "XTest key to XI2 raw event over %d events: median %.1f us, p99 %.1f us, max %.1f us\n",
      kEvents, micros[kEvents / 2], micros[kEvents * 99 / 100], micros.back());
  XCloseDisplay(listener);
  return 0;
}
