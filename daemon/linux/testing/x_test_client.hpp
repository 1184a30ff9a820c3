// Test helpers on a private X server: a window that records the core events it receives,
// and a person typing and moving through an XInput2 master of their own, so that their
// input comes from a different device than the engine's injector.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace veldrune::testing {

// Polls a display until pred() holds or the deadline passes; handle gets every event.
inline bool pump_until(Display* display, const std::function<void(XEvent&)>& handle,
                       const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
    }
    if (pred()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<long>(left.count(), 20)));
  }
}

// The hidden 1x1 windows at (-10, -10) that the engine's clipboard connections keep: one for
// each such connection the server has. Ask on a connection from open_x_display, whose error
// handler lets a window that goes away meanwhile pass.
inline int clipboard_windows(Display* display) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
    return -1;
  int found = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a) != 0 && a.x == -10 && a.y == -10 &&
        a.width == 1 && a.height == 1) {
      ++found;
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Whether the server holds any key down, whichever device pressed it.
inline bool any_key_down(Display* display) {
  char keys[32];
  XQueryKeymap(display, keys);
  return std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; });
}

// A full-screen window with the keyboard focus of every master keyboard.
class TestWindow {
 public:
  explicit TestWindow(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) return;
    int screen = DefaultScreen(display_);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask | FocusChangeMask;
    window_ =
        XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, DisplayWidth(display_, screen),
                      DisplayHeight(display_, screen), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(display_, window_);
    bool mapped = false;
    pump_until(
        display_, [&](XEvent& e) { mapped |= e.type == MapNotify; }, [&] { return mapped; });
    focus_all();
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // Gives this window the focus of every master keyboard (new masters included).
  void focus_all() {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == XIMasterKeyboard) {
        XISetFocus(display_, devices[i].deviceid, window_, CurrentTime);
      }
    }
    XIFreeDeviceInfo(devices);
    XSync(display_, False);
  }

  bool wait_for(const std::function<bool(const std::vector<XEvent>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    return pump_until(
        display_, [&](XEvent& e) { events_.push_back(e); }, [&] { return pred(events_); }, limit);
  }
  // Collects whatever arrives in a short while (for checking that nothing does).
  const std::vector<XEvent>& settle(std::chrono::milliseconds span) {
    XSync(display_, False);
    pump_until(
        display_, [&](XEvent& e) { events_.push_back(e); }, [] { return false; }, span);
    return events_;
  }
  static bool has(const std::vector<XEvent>& events, int type, unsigned detail) {
    for (const XEvent& e : events) {
      if (e.type != type) continue;
      if ((type == KeyPress || type == KeyRelease) && e.xkey.keycode == detail) return true;
      if ((type == ButtonPress || type == ButtonRelease) && e.xbutton.button == detail) return true;
      if (type == MotionNotify) return true;
    }
    return false;
  }
  std::vector<XEvent>& events() { return events_; }
  void clear() { events_.clear(); }
  Display* display() const { return display_; }
  Window window() const { return window_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  std::vector<XEvent> events_;
};

// A person at their own keyboard and mouse: an XInput2 master whose XTEST devices this
// connection's XTest requests go through.
class Person {
 public:
  explicit Person(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) return;
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>("Person");
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(display_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(display_, False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      std::string device = devices[i].name;
      if (device == "Person pointer") pointer_ = devices[i].deviceid;
      if (device == "Person keyboard") keyboard_ = devices[i].deviceid;
      if (device == "Person XTEST keyboard") xtest_keyboard_ = devices[i].deviceid;
      if (device == "Person XTEST pointer") xtest_pointer_ = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    XISetClientPointer(display_, None, pointer_);
    XSync(display_, False);
  }
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;
  ~Person() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool ok() const { return display_ != nullptr && pointer_ > 0 && keyboard_ > 0; }
  void key(unsigned code, bool down) {
    XTestFakeKeyEvent(display_, code, down, CurrentTime);
    sync();
  }
  void tap(unsigned code) {
    key(code, true);
    key(code, false);
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(display_, b, down, CurrentTime);
    sync();
  }
  void click(unsigned b) {
    button(b, true);
    button(b, false);
  }
  void move_by(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    sync();
  }
  void move_to(int x, int y) {
    XIWarpPointer(display_, pointer_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    sync();
  }
  std::pair<int, int> position() {
    Window root, child;
    double rx = 0, ry = 0, wx, wy;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    XIQueryPointer(display_, pointer_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx,
                   &wy, &buttons, &mods, &group);
    XFree(buttons.mask);
    return {static_cast<int>(rx), static_cast<int>(ry)};
  }
  void sync() { XSync(display_, False); }
  int pointer() const { return pointer_; }
  int keyboard() const { return keyboard_; }
  int xtest_keyboard() const { return xtest_keyboard_; }
  int xtest_pointer() const { return xtest_pointer_; }
  Display* display() const { return display_; }

 private:
  Display* display_ = nullptr;
  int pointer_ = 0, keyboard_ = 0, xtest_keyboard_ = 0, xtest_pointer_ = 0;
};

}  // namespace veldrune::testing
