#include "daemon/linux/input_capture.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "core/input/hop_marks.hpp"
#include "core/input/input_packet.hpp"  // merge_moves
#include "core/log.hpp"
#include "core/threads.hpp"
#include "daemon/linux/edge_barriers.hpp"
#include "daemon/linux/keycodes.hpp"
#include "daemon/linux/thread_tasks.hpp"
#include "daemon/linux/x_connection.hpp"

namespace veldrune {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kBoundsMaxAge = 2s;
constexpr auto kCaptureCommandWait = 2s;
constexpr auto kGrabRetryInterval = 200ms;
constexpr std::int32_t kNotch = 120;

// The engine's buttons from X's: 1 left, 3 right, 2 middle, 8 and 9 the side buttons.
std::uint32_t button_of_x(int x_button) {
  switch (x_button) {
    case 1:
      return 1;
    case 3:
      return 2;
    case 2:
      return 3;
    case 8:
      return 4;
    case 9:
      return 5;
    default:
      return 0;
  }
}
int x_button_of(std::uint32_t button) {
  switch (button) {
    case 3:
      return 2;
    case 4:
      return 8;
    case 5:
      return 9;
    default:
      return 0;
  }
}

std::int32_t clamp32(double v) {
  if (!(v > std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

struct Valuator {
  bool absolute = false;
  double min = 0, max = 0;
};

struct Device {
  int use = 0;
  int attachment = 0;
  std::string name;
  Valuator axes[2];
};

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

class LinuxInputCapture::Worker {
 public:
  Worker(LinuxInputCapture& owner, XDisplayPtr raw, XDisplayPtr control, int xi_opcode,
         bool barriers)
      : owner_(owner),
        raw_(std::move(raw)),
        control_(std::move(control)),
        xi_opcode_(xi_opcode),
        barriers_ok_(barriers) {}

  bool start() {
    if (!tasks_.ok()) return false;
    select_raw_events();
    load_devices();
    // Selected before the thread reads: the first key already counts.
    XSync(raw_.get(), False);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // Runs the final clean-up on the thread and joins it.
  void stop() {
    quit_ = true;
    tasks_.wake();
    if (thread_.joinable()) thread_.join();
  }

  bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // The thread has finished: stopped, or its display was lost.
  bool ended() const { return ended_.load(); }

  // Queues fn for the thread and waits for it at most kCaptureCommandWait. A command that was not
  // reached in time is dropped, because fn may refer to the caller's stack.
  void call(const std::function<void(Worker&)>& fn) {
    if (on_thread()) {
      fn(*this);
      return;
    }
    if (!tasks_.call([&] { fn(*this); }, kCaptureCommandWait))
      log_fmt("The input capture thread did not answer within {} s.", kCaptureCommandWait.count());
  }

  // The active grabs take the focus from every window (FocusOut with mode NotifyGrab), which
  // is how X programs learn to forget the keys and buttons they saw go down; releases made
  // during the grab still reach the server's key state. A faked release could not help: the
  // server ignores the release of a key from a device that did not press it.
  // Both wait for the server (XSync, not XFlush): once set_suppress returns, the grabs are in
  // force or gone, so the next key goes where the caller expects, whichever client sends it.
  void begin_suppress() {
    watch_devices_apart();
    center_ = screen_center();
    grab_all();
    for (const auto& [id, device] : devices_) {
      if (device.use == XIMasterPointer) warp_home(id);
    }
    XSync(control_.get(), False);
  }

  void end_suppress() {
    watch_devices(false);
    ungrab_all();
    XSync(control_.get(), False);
  }

  void regrab_hotkeys() {
    Display* d = control_.get();
    Window root = DefaultRootWindow(d);
    for (const auto& [code, mods] : grabbed_keys_) {
      XIUngrabKeycode(d, XIAllMasterDevices, code, root, static_cast<int>(mods.size()),
                      const_cast<XIGrabModifiers*>(mods.data()));
    }
    for (const auto& [button, mods] : grabbed_buttons_) {
      XIUngrabButton(d, XIAllMasterDevices, button, root, static_cast<int>(mods.size()),
                     const_cast<XIGrabModifiers*>(mods.data()));
    }
    grabbed_keys_.clear();
    grabbed_buttons_.clear();
    std::vector<ParsedShortcut> shortcuts;
    {
      std::lock_guard lock(owner_.shortcuts_mutex_);
      shortcuts = owner_.shortcuts_;
    }
    unsigned lock_masks[] = {0, LockMask, numlock_mask(), LockMask | numlock_mask()};
    for (const ParsedShortcut& s : shortcuts) {
      if (s.kind > 1) continue;
      std::vector<XIGrabModifiers> mods;
      for (unsigned extra : lock_masks)
        mods.push_back({static_cast<int>(x_modifiers(s.modifiers) | extra), 0});
      if (s.kind == 0) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_KeyPress);
        XISetMask(bits, XI_KeyRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        for (int code = 8; code < 256; ++code) {
          auto key = win_key_of_x(static_cast<std::uint32_t>(code));
          if (!key || key->vk != s.vk || is_modifier_x(static_cast<std::uint32_t>(code))) continue;
          auto grab = mods;
          XIGrabKeycode(d, XIAllMasterDevices, code, root, XIGrabModeAsync, XIGrabModeAsync, False,
                        &mask, static_cast<int>(grab.size()), grab.data());
          grabbed_keys_.emplace_back(code, mods);
        }
      } else if (int button = x_button_of(s.button); button != 0) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_ButtonPress);
        XISetMask(bits, XI_ButtonRelease);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        auto grab = mods;
        XIGrabButton(d, XIAllMasterDevices, button, root, None, XIGrabModeAsync, XIGrabModeAsync,
                     False, &mask, static_cast<int>(grab.size()), grab.data());
        grabbed_buttons_.emplace_back(button, mods);
      }
    }
    XFlush(d);
  }

  // Hides or shows the cursor as PointerHide answered; the count keeps show from
  // over-balancing when a hide failed.
  void apply_hide(PointerHide::Result answer) {
    Display* d = control_.get();
    if (answer == PointerHide::kHide) {
      XFixesHideCursor(d, DefaultRootWindow(d));
      XSync(d, False);
      owner_.hide_count_++;
    } else if (answer == PointerHide::kShow) {
      for (int n = owner_.hide_count_.exchange(0); n > 0; --n)
        XFixesShowCursor(d, DefaultRootWindow(d));
      XSync(d, False);
    }
  }

  // Barriers where the engine's crossing edges are (none while they are off or unknown).
  void apply_edges() {
    Display* d = raw_.get();
    for (const auto& [barrier, line] : barriers_) XFixesDestroyPointerBarrier(d, barrier);
    barriers_.clear();
    barrier_latch_ = false;
    std::optional<std::pair<bool, std::vector<CrossingEdge>>> edges;
    {
      std::lock_guard lock(owner_.edges_mutex_);
      edges = owner_.edges_;
    }
    if (barriers_ok_ && edges && edges->first) {
      for (const BarrierLine& line : barrier_lines(edges->second, bounds(true))) {
        PointerBarrier barrier = XFixesCreatePointerBarrier(
            d, DefaultRootWindow(d), line.x1, line.y1, line.x2, line.y2, line.directions, 0, nullptr);
        if (barrier != 0) barriers_.emplace_back(barrier, line.edge);
      }
    }
    owner_.barriers_in_use_ = barriers_ok_ && edges.has_value();
    XFlush(d);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "veldrune-event-");
    // The pointer leaves at an edge from here: an edge hit must not wait for a CPU.
    prefer_short_slices();
    pollfd fds[3] = {{ConnectionNumber(raw_.get()), POLLIN, 0},
                     {ConnectionNumber(control_.get()), POLLIN, 0},
                     {tasks_.wake_fd(), POLLIN, 0}};
    // Each connection is read only when the server sent something (or a command may have read
    // ahead on it): a read that finds nothing costs a system call per wake-up.
    bool raw_ready = true, control_ready = true;
    while (!quit_) {
      tasks_.run_all();
      drain_raw(raw_ready);
      drain_control(control_ready);
      // A lost display ends capture; the next start_capture opens the display again.
      if (quit_ || x_connection_lost(raw_.get()) || x_connection_lost(control_.get())) break;
      // Sleeps until the display or a command has something: an idle desktop costs nothing.
      // Whatever Xlib read ahead into its queues was drained just above.
      ::poll(fds, 3, -1);
      hop_marks::mark(hop_marks::Hop::kCaptureWoke);
      raw_ready = fds[0].revents != 0;
      control_ready = fds[1].revents != 0;
      // A read of its own only when a command woke the thread, not once per event.
      if ((fds[2].revents & POLLIN) != 0) {
        tasks_.clear_wake();
        raw_ready = control_ready = true;
      }
    }
    tasks_.run_all();
    finish();
    // The thread closes its connections itself: after a loss, Xlib lets only the thread that
    // met it touch a connection again.
    raw_.reset();
    control_.reset();
    ended_ = true;
  }

  void finish() {
    for (const auto& [barrier, line] : barriers_) XFixesDestroyPointerBarrier(raw_.get(), barrier);
    barriers_.clear();
    owner_.barriers_in_use_ = false;
    if (owner_.suppress_.exchange(false)) end_suppress();
    {
      std::lock_guard lock(owner_.hide_mutex_);
      apply_hide(owner_.pointer_hide_.reset());
      owner_.hidden_until_moved_ = false;
    }
    if (owner_.hide_count_.load() > 0) apply_hide(PointerHide::kShow);
    XSync(control_.get(), False);
  }

  // What Xlib holds of the connection, after one read when `ready`. Its round trips (a pointer
  // query, a grab) queue the events that came before their answers without a wake-up.
  static int queued(Display* d, bool ready) {
    return XEventsQueued(d, ready ? QueuedAfterReading : QueuedAlready);
  }

  void drain_control(bool ready) {
    Display* d = control_.get();
    while (queued(d, std::exchange(ready, false)) > 0) {
      XEvent event;
      XNextEvent(d, &event);  // grab deliveries: everything needed came as raw events
    }
  }

  // The motions of one wake-up leave as one (see emit_input), the pointer is put back home
  // once for all of them.
  void drain_raw(bool ready) {
    Display* d = raw_.get();
    while (queued(d, std::exchange(ready, false)) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      XGenericEventCookie* cookie = &event.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) continue;
      if (!XGetEventData(d, cookie)) continue;
      if (cookie->evtype == XI_HierarchyChanged) {
        load_devices();
        // A device that came is heard at once again, until input is forwarded or injected.
        per_device_ = owner_.suppress_.load();
        select_raw_events();
        XFlush(d);
        ready = true;
      } else if (cookie->evtype == XI_BarrierHit || cookie->evtype == XI_BarrierLeave) {
        if (cookie->evtype == XI_BarrierHit) hop_marks::mark(hop_marks::Hop::kEdgeEventRead);
        on_barrier(*static_cast<XIBarrierEvent*>(cookie->data));
      } else {
        if (cookie->evtype == XI_RawMotion) hop_marks::mark(hop_marks::Hop::kMotionRead);
        handle_raw(*static_cast<XIRawEvent*>(cookie->data));
      }
      XFreeEventData(d, cookie);
    }
    emit_motion();
    if (home_pending_) {
      home_pending_ = false;
      warp_home(home_master_);
      XFlush(control_.get());
    }
  }

  // The raw events, device changes and the barriers' events. The raw events come from every
  // device, or, per device, from the physical ones only (the slaves but the injector's): a
  // master repeats each of its slaves' events, and the injector's devices would wake this
  // thread for every event injected here, only for it to be dropped. Per device, a device that
  // appears is heard only once its arrival was read; so events come per device only while
  // input is forwarded or injected, when a stream of motions makes that worth it.
  void select_raw_events() {
    unsigned char raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(raw_bits, XI_RawKeyPress);
    XISetMask(raw_bits, XI_RawKeyRelease);
    XISetMask(raw_bits, XI_RawButtonPress);
    XISetMask(raw_bits, XI_RawButtonRelease);
    XISetMask(raw_bits, XI_RawMotion);
    unsigned char all_bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (!per_device_) std::copy(std::begin(raw_bits), std::end(raw_bits), std::begin(all_bits));
    XISetMask(all_bits, XI_HierarchyChanged);
    unsigned char barrier_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(barrier_bits, XI_BarrierHit);
    XISetMask(barrier_bits, XI_BarrierLeave);
    std::vector<XIEventMask> masks = {{XIAllDevices, sizeof all_bits, all_bits}};
    if (barriers_ok_) masks.push_back({XIAllMasterDevices, sizeof barrier_bits, barrier_bits});
    std::set<int> wanted;
    for (const auto& [id, device] : devices_) {
      const bool slave = device.use == XISlavePointer || device.use == XISlaveKeyboard ||
                         device.use == XIFloatingSlave;
      if (per_device_ && slave && !injector_devices_.contains(id)) wanted.insert(id);
    }
    for (int id : wanted) masks.push_back({id, sizeof raw_bits, raw_bits});
    for (int id : selected_devices_) {
      if (!wanted.contains(id) && devices_.contains(id)) masks.push_back({id, 0, nullptr});
    }
    Display* d = raw_.get();
    XISelectEvents(d, DefaultRootWindow(d), masks.data(), static_cast<int>(masks.size()));
    selected_devices_ = std::move(wanted);
  }

  void watch_devices_apart() { watch_devices(true); }

  void watch_devices(bool apart) {
    if (std::exchange(per_device_, apart) == apart) return;
    select_raw_events();
    XFlush(raw_.get());
  }

  // The device table, and which devices are the injector's: the XTEST devices of the master
  // pointer and keyboard that XTest requests of this process go through.
  void load_devices() {
    Display* d = control_.get();
    devices_.clear();
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      Device device{info[i].use, info[i].attachment, info[i].name, {}};
      for (int c = 0; c < info[i].num_classes; ++c) {
        if (info[i].classes[c]->type != XIValuatorClass) continue;
        auto* v = reinterpret_cast<XIValuatorClassInfo*>(info[i].classes[c]);
        if (v->number < 2) device.axes[v->number] = {v->mode == XIModeAbsolute, v->min, v->max};
      }
      devices_[info[i].deviceid] = device;
    }
    XIFreeDeviceInfo(info);
    // Without a chosen client pointer the server takes the first master pointer.
    int client_pointer = 0;
    if (!XIGetClientPointer(d, None, &client_pointer) || client_pointer == 0) {
      for (const auto& [id, device] : devices_) {
        if (device.use == XIMasterPointer) {
          client_pointer = id;
          break;
        }
      }
    }
    std::set<int> ours{client_pointer};
    if (auto it = devices_.find(client_pointer); it != devices_.end())
      ours.insert(it->second.attachment);
    injector_devices_.clear();
    for (const auto& [id, device] : devices_) {
      bool slave = device.use == XISlavePointer || device.use == XISlaveKeyboard;
      if (slave && ours.contains(device.attachment) &&
          (ends_with(device.name, "XTEST pointer") || ends_with(device.name, "XTEST keyboard"))) {
        injector_devices_.insert(id);
      }
    }
    last_absolute_.clear();
  }

  int master_of(int device) const {
    auto it = devices_.find(device);
    if (it == devices_.end()) return device;
    return it->second.use == XISlavePointer || it->second.use == XISlaveKeyboard
               ? it->second.attachment
               : device;
  }

  void handle_raw(const XIRawEvent& e) {
    // Masters repeat their slaves' raw events; the slave's copy is the one we read.
    if (e.deviceid != e.sourceid) return;
    if (injector_devices_.contains(e.sourceid)) {
      watch_devices_apart();  // this display is driven from afar: no wake-up per event
      return;
    }
    bool suppress = owner_.suppress_.load();
    if (suppress) retry_grabs();
    switch (e.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        on_key(static_cast<std::uint32_t>(e.detail), e.evtype == XI_RawKeyPress);
        break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        on_button(e.detail, e.evtype == XI_RawButtonPress, suppress);
        break;
      case XI_RawMotion:
        on_motion(e, suppress);
        break;
      default:
        break;
    }
  }

  void on_key(std::uint32_t code, bool down) {
    if (std::uint32_t bit = modifier_bit_of_x(code); bit != 0) {
      if (down) {
        held_modifiers_.insert(code);
      } else {
        held_modifiers_.erase(code);
      }
    }
    if (!down && swallowed_keys_.erase(code) > 0) return;
    auto key = win_key_of_x(code);
    if (!key) return;
    if (down && !is_modifier_x(code)) {
      if (auto index = match(0, key->vk, 0)) {
        swallowed_keys_.insert(code);
        emit_shortcut(*index);
        return;
      }
    }
    hop_marks::mark(hop_marks::Hop::kKeyRead);
    InputEvent event;
    event.type = down ? InputEvent::kKeyDown : InputEvent::kKeyUp;
    event.vk = key->vk;
    event.scan = key->scan;
    event.flags =
        (key->extended ? InputEvent::kFlagExtended : 0) | (down ? 0 : InputEvent::kFlagKeyUp);
    emit_input(event);
  }

  void on_button(int x_button, bool down, bool suppress) {
    if (x_button == 4 || x_button == 5) {
      if (!down) return;
      InputEvent event;
      event.type = InputEvent::kWheel;
      event.wheel = x_button == 4 ? kNotch : -kNotch;
      emit_input(event);
      return;
    }
    std::uint32_t button = button_of_x(x_button);
    if (button == 0) return;
    if (!down && swallowed_buttons_.erase(button) > 0) return;
    if (down && button >= 3) {
      if (auto index = match(1, 0, button)) {
        swallowed_buttons_.insert(button);
        emit_shortcut(*index);
        return;
      }
    }
    InputEvent event;
    event.type = down ? InputEvent::kButtonDown : InputEvent::kButtonUp;
    event.button = button;
    emit_input(event);
    if (!suppress) pointer_moved();
  }

  void on_motion(const XIRawEvent& e, bool suppress) {
    double delta[2] = {0, 0};
    int value = 0;
    const Device* device = nullptr;
    if (auto it = devices_.find(e.sourceid); it != devices_.end()) device = &it->second;
    for (int axis = 0; axis < e.valuators.mask_len * 8; ++axis) {
      if (!XIMaskIsSet(e.valuators.mask, axis)) continue;
      double v = e.valuators.values[value++];
      if (axis > 1) continue;
      if (device != nullptr && device->axes[axis].absolute) {
        v = absolute_delta(e.sourceid, axis, v, device->axes[axis]);
      }
      delta[axis] = v;
    }
    remainder_[0] += delta[0];
    remainder_[1] += delta[1];
    std::int32_t dx = clamp32(std::trunc(remainder_[0]));
    std::int32_t dy = clamp32(std::trunc(remainder_[1]));
    remainder_[0] -= dx;
    remainder_[1] -= dy;
    if (dx == 0 && dy == 0) return;
    InputEvent event;
    event.type = InputEvent::kMoveRelative;
    event.dx = dx;
    event.dy = dy;
    emit_input(event);
    int master = master_of(e.sourceid);
    if (suppress) {
      home_pending_ = true;
      home_master_ = master;
      return;
    }
    pointer_moved();
    // Barriers report relative motion against them; positions (tablets) pass through them.
    bool absolute = device != nullptr && (device->axes[0].absolute || device->axes[1].absolute);
    if (!owner_.barriers_in_use_.load() || absolute) detect_edge(master, dx, dy);
  }

  void on_barrier(const XIBarrierEvent& e) {
    if (owner_.rearm_.exchange(false)) barrier_latch_ = false;
    if (e.evtype == XI_BarrierLeave) {
      barrier_latch_ = false;
      return;
    }
    if (owner_.suppress_.load() || (e.flags & XIBarrierDeviceIsGrabbed) != 0) return;
    if (injector_devices_.contains(e.sourceid)) return;
    auto it = std::find_if(barriers_.begin(), barriers_.end(),
                           [&](const auto& b) { return b.first == e.barrier; });
    if (it == barriers_.end() || std::exchange(barrier_latch_, true)) return;
    CaptureEvent event;
    event.kind = CaptureEvent::kEdgeHit;
    event.side = it->second.edge;
    event.x = clamp32(std::floor(e.root_x));
    event.y = clamp32(std::floor(e.root_y));
    event.screen = it->second.screen_id;
    emit(event);
  }

  // Tablets and touch screens report positions: their change, in screen pixels.
  double absolute_delta(int device, int axis, double v, const Valuator& range) {
    auto key = std::pair{device, axis};
    auto it = last_absolute_.find(key);
    double previous = it == last_absolute_.end() ? v : it->second;
    last_absolute_[key] = v;
    double span = range.max - range.min;
    if (span <= 0) return 0;
    Display* d = control_.get();
    int screen = DefaultScreen(d);
    double pixels = axis == 0 ? DisplayWidth(d, screen) : DisplayHeight(d, screen);
    return (v - previous) * pixels / span;
  }

  void pointer_moved() {
    if (!owner_.hidden_until_moved_.load()) return;
    std::lock_guard lock(owner_.hide_mutex_);
    apply_hide(owner_.pointer_hide_.on_mouse_moved());
    owner_.hidden_until_moved_ =
        owner_.pointer_hide_.applied() && owner_.pointer_hide_.until_moved();
  }

  std::optional<std::pair<double, double>> pointer_of(int master) {
    Display* d = control_.get();
    Window root, child;
    double rx, ry, wx, wy;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    Bool ok = XIQueryPointer(d, master, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy,
                             &buttons, &mods, &group);
    if (buttons.mask != nullptr) XFree(buttons.mask);
    if (!ok) return std::nullopt;
    return std::pair{rx, ry};
  }

  const std::vector<ScreenRect>& bounds(bool fresh = false) {
    auto now = SteadyClock::now();
    if (fresh || !bounds_time_ || now - *bounds_time_ > kBoundsMaxAge) {
      bounds_ = x_screen_rects(control_.get());
      bounds_time_ = now;
    }
    return bounds_;
  }

  void detect_edge(int master, std::int32_t dx, std::int32_t dy) {
    auto position = pointer_of(master);
    if (!position) return;
    auto [x, y] = *position;
    const auto& rects = bounds();
    auto inside = [](const ScreenRect& r, double px, double py) {
      return px >= r.x && px < double(r.x) + r.width && py >= r.y && py < double(r.y) + r.height;
    };
    auto free = [&](double px, double py) {
      for (const auto& r : rects) {
        if (inside(r, px, py)) return false;
      }
      return true;
    };
    const ScreenRect* home = nullptr;
    for (const auto& r : rects) {
      if (inside(r, x, y)) {
        home = &r;
        break;
      }
    }
    if (home == nullptr) {
      for (const auto& r : rects) {
        if (double(r.x) + r.width == x && y >= r.y && y < double(r.y) + r.height) {
          home = &r;
          break;
        }
      }
    }
    if (home == nullptr) {
      edge_latch_ = false;
      return;
    }
    double left = home->x, top = home->y, width = home->width, height = home->height;
    int side = -1;
    if (dx < 0 && x <= left + 0.5 && free(left - 1, y)) {
      side = CaptureEvent::kLeft;
    } else if (dx > 0 && x >= left + width - 1.5 && free(left + width, y)) {
      side = CaptureEvent::kRight;
    } else if (dy < 0 && y <= top + 0.5 && free(x, top - 1)) {
      side = CaptureEvent::kTop;
    } else if (dy > 0 && y >= top + height - 1.5 && free(x, top + height)) {
      side = CaptureEvent::kBottom;
    }
    if (owner_.rearm_.exchange(false)) edge_latch_ = false;
    if (side < 0) {
      edge_latch_ = false;
      return;
    }
    CaptureEvent event;
    event.kind = CaptureEvent::kEdgeHit;
    event.side = static_cast<std::uint8_t>(side);
    event.x = clamp32(std::floor(x));
    event.y = clamp32(std::floor(y));
    {
      // Once the engine has said where the pointer may leave, only those pieces count.
      std::lock_guard lock(owner_.edges_mutex_);
      if (owner_.edges_) {
        const CrossingEdge* edge =
            owner_.edges_->first ? crossing_edge_at(owner_.edges_->second, event.side, event.x, event.y)
                                 : nullptr;
        if (edge == nullptr) return;
        event.screen = edge->screen_id;
      }
    }
    if (std::exchange(edge_latch_, true)) return;
    emit(event);
  }

  std::uint32_t modifiers() const {
    std::uint32_t bits = 0;
    for (std::uint32_t code : held_modifiers_) bits |= modifier_bit_of_x(code);
    return bits;
  }

  std::optional<std::uint64_t> match(std::uint16_t kind, std::uint16_t vk, std::uint32_t button) {
    std::lock_guard lock(owner_.shortcuts_mutex_);
    std::uint32_t mods = modifiers();
    for (std::size_t i = 0; i < owner_.shortcuts_.size(); ++i) {
      const ParsedShortcut& s = owner_.shortcuts_[i];
      if (s.kind != kind || s.modifiers != mods) continue;
      if ((kind == 0 && s.vk == vk) || (kind == 1 && s.button == button)) return i;
    }
    return std::nullopt;
  }

  // Relative motions wait in pending_motion_ for the end of the wake-up (or the next other
  // event, which keeps the order): the engine sends them as one, as it would merge them anyway.
  void emit_input(InputEvent input) {
    if (input.type == InputEvent::kMoveRelative) {
      if (pending_motion_) {
        const InputEvent pair[] = {*pending_motion_, input};
        pending_motion_ = merge_moves(pair);
      } else {
        pending_motion_ = input;
      }
      return;
    }
    emit_motion();
    stamp_and_emit(input);
  }

  void emit_motion() {
    if (auto motion = std::exchange(pending_motion_, std::nullopt)) stamp_and_emit(*motion);
  }

  void stamp_and_emit(InputEvent input) {
    input.seq = ++owner_.seq_;
    input.time_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - owner_.created_)
            .count());
    CaptureEvent event;
    event.input = input;
    emit(event);
  }

  void emit_shortcut(std::uint64_t index) {
    CaptureEvent event;
    event.kind = CaptureEvent::kShortcut;
    event.index = index;
    emit(event);
  }

  void emit(const CaptureEvent& event) {
    if (event.kind != CaptureEvent::kInput || event.input.type != InputEvent::kMoveRelative) {
      emit_motion();
    }
    CaptureCallback callback;
    {
      std::lock_guard lock(owner_.callback_mutex_);
      callback = owner_.callback_;
    }
    if (callback && *callback) (*callback)(event);
  }

  std::pair<int, int> screen_center() {
    const ScreenRect& main = bounds().front();
    return {main.x + main.width / 2, main.y + main.height / 2};
  }

  void warp_home(int master) {
    XIWarpPointer(control_.get(), master, None, DefaultRootWindow(control_.get()), 0, 0, 0, 0,
                  center_.first, center_.second);
  }

  void grab_all() {
    Display* d = control_.get();
    last_grab_try_ = SteadyClock::now();
    for (const auto& [id, device] : devices_) {
      if (device.use != XIMasterPointer && device.use != XIMasterKeyboard) continue;
      if (grabbed_.contains(id)) continue;
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      if (device.use == XIMasterKeyboard) {
        XISetMask(bits, XI_KeyPress);
        XISetMask(bits, XI_KeyRelease);
      } else {
        // No motion: the raw events carry it, and a grab delivery per move (and per warp
        // home) would wake the thread a second time for nothing.
        XISetMask(bits, XI_ButtonPress);
        XISetMask(bits, XI_ButtonRelease);
      }
      XIEventMask mask{id, sizeof bits, bits};
      Status status = XIGrabDevice(d, id, DefaultRootWindow(d), CurrentTime, None, XIGrabModeAsync,
                                   XIGrabModeAsync, False, &mask);
      if (status == GrabSuccess) {
        grabbed_.insert(id);
      } else {
        log_fmt("Could not take the input device \"{}\" from this computer (status {}).",
                device.name, status);
      }
    }
  }

  // Another program may hold a grab (an open menu) when suppression starts: try again.
  void retry_grabs() {
    std::size_t masters = 0;
    for (const auto& [id, device] : devices_) {
      masters += device.use == XIMasterPointer || device.use == XIMasterKeyboard;
    }
    if (grabbed_.size() >= masters || SteadyClock::now() - last_grab_try_ < kGrabRetryInterval)
      return;
    grab_all();
  }

  void ungrab_all() {
    for (int id : std::exchange(grabbed_, {})) XIUngrabDevice(control_.get(), id, CurrentTime);
  }

  static unsigned x_modifiers(std::uint32_t bits) {
    unsigned mask = 0;
    if (bits & 1) mask |= Mod1Mask;
    if (bits & 2) mask |= ControlMask;
    if (bits & 4) mask |= ShiftMask;
    if (bits & 8) mask |= Mod4Mask;
    return mask;
  }

  unsigned numlock_mask() {
    Display* d = control_.get();
    unsigned mask = Mod2Mask;
    KeyCode numlock = XKeysymToKeycode(d, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(d);
    if (map == nullptr) return mask;
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (numlock != 0 && map->modifiermap[mod * map->max_keypermod + k] == numlock)
          mask = 1u << mod;
      }
    }
    XFreeModifiermap(map);
    return mask;
  }

  LinuxInputCapture& owner_;
  XDisplayPtr raw_;
  XDisplayPtr control_;
  int xi_opcode_;
  const bool barriers_ok_;  // XFixes 5 and XInput 2.3 on this display
  ThreadTasks tasks_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> ended_{false};

  // Everything below belongs to the capture thread.
  std::map<int, Device> devices_;
  std::set<int> injector_devices_;
  bool per_device_ = false;                   // raw events per device (select_raw_events)
  std::set<int> selected_devices_;            // raw events selected per device
  std::optional<InputEvent> pending_motion_;  // the wake-up's motions so far
  bool home_pending_ = false;  // the suppressed pointer moved: warp it home after the wake-up
  int home_master_ = 0;
  std::map<std::pair<int, int>, double> last_absolute_;
  std::set<std::uint32_t> swallowed_keys_, held_modifiers_;
  std::set<std::uint32_t> swallowed_buttons_;
  double remainder_[2] = {0, 0};
  bool edge_latch_ = false;
  std::vector<std::pair<PointerBarrier, CrossingEdge>> barriers_;
  bool barrier_latch_ = false;  // a push against a barrier was reported
  std::vector<ScreenRect> bounds_;
  std::optional<SteadyClock::time_point> bounds_time_;
  std::set<int> grabbed_;
  SteadyClock::time_point last_grab_try_{};
  std::pair<int, int> center_{0, 0};
  std::vector<std::pair<int, std::vector<XIGrabModifiers>>> grabbed_keys_, grabbed_buttons_;
};

LinuxInputCapture::LinuxInputCapture(std::string display) : display_name_(std::move(display)) {}

LinuxInputCapture::~LinuxInputCapture() { stop_capture(); }

Result LinuxInputCapture::start_capture(CaptureCallback callback) {
  {
    std::lock_guard lock(callback_mutex_);
    callback_ = std::move(callback);
  }
  std::lock_guard lock(worker_mutex_);
  if (worker_ && !worker_->ended()) return {};
  if (worker_) std::exchange(worker_, nullptr)->stop();  // its display was lost
  auto failed_start = [this](std::string why) -> Result {
    std::lock_guard verdict(verdict_mutex_);
    start_error_ = why;
    return std::unexpected(std::move(why));
  };
  auto raw = open_x_display(display_name_);
  if (!raw) return failed_start(raw.error());
  auto control = open_x_display(display_name_);
  if (!control) return failed_start(control.error());
  int opcode = 0, event_base = 0, error_base = 0, major = 2, minor = 3;
  if (!XQueryExtension(raw->get(), "XInputExtension", &opcode, &event_base, &error_base) ||
      XIQueryVersion(raw->get(), &major, &minor) != Success || (major == 2 && minor < 2)) {
    return failed_start(
        "This X display lacks XInput 2.2, so Veldrune cannot read the keyboard and mouse.");
  }
  const bool xi_barriers = major > 2 || minor >= 3;
  int fixes_event = 0, fixes_error = 0, fixes_major = 5, fixes_minor = 0;
  const bool barriers = xi_barriers &&
                        XFixesQueryExtension(raw->get(), &fixes_event, &fixes_error) &&
                        XFixesQueryVersion(raw->get(), &fixes_major, &fixes_minor) &&
                        fixes_major >= 5;
  major = 2, minor = 3;
  XIQueryVersion(control->get(), &major, &minor);
  int xtest_events, xtest_errors, xtest_major, xtest_minor;
  if (!XTestQueryExtension(control->get(), &xtest_events, &xtest_errors, &xtest_major,
                           &xtest_minor)) {
    return failed_start(
        "This X display lacks XTEST, so Veldrune cannot control the keyboard and mouse.");
  }
  {
    std::lock_guard hide_lock(hide_mutex_);
    pointer_hide_.reset();
    hide_count_ = 0;
    hidden_until_moved_ = false;
  }
  auto worker =
      std::make_shared<Worker>(*this, std::move(*raw), std::move(*control), opcode, barriers);
  if (!worker->start()) return failed_start("The input tap did not start.");
  {
    std::lock_guard verdict(verdict_mutex_);
    start_error_.reset();
  }
  worker_ = worker;
  worker->call([this](Worker& w) {
    w.regrab_hotkeys();
    w.apply_edges();
    if (suppress_.load()) w.begin_suppress();
  });
  return {};
}

void LinuxInputCapture::stop_capture() {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker = std::exchange(worker_, nullptr);
  }
  if (worker) worker->stop();
  suppress_ = false;
  {
    std::lock_guard lock(hide_mutex_);
    pointer_hide_.reset();
    hidden_until_moved_ = false;
  }
  std::lock_guard lock(callback_mutex_);
  callback_.reset();
}

void LinuxInputCapture::on_capture_thread(const std::function<void(Worker&)>& fn) {
  std::shared_ptr<Worker> worker;
  {
    std::lock_guard lock(worker_mutex_);
    worker = worker_;
  }
  if (worker && !worker->ended()) worker->call(fn);
}

void LinuxInputCapture::set_suppress(bool on) {
  if (suppress_.exchange(on) == on) return;
  on_capture_thread([on](Worker& w) {
    if (on) {
      w.begin_suppress();
    } else {
      w.end_suppress();
    }
  });
  apply_hide(&PointerHide::set_suppressed, on);
}

void LinuxInputCapture::set_hotkeys(const std::vector<std::string>& shortcuts) {
  {
    std::lock_guard lock(shortcuts_mutex_);
    shortcuts_.clear();
    for (const std::string& text : shortcuts) shortcuts_.push_back(parse_shortcut(text));
  }
  on_capture_thread([](Worker& w) { w.regrab_hotkeys(); });
}

void LinuxInputCapture::set_crossing_edges(bool active, const std::vector<CrossingEdge>& edges) {
  {
    std::lock_guard lock(edges_mutex_);
    edges_ = std::pair{active, edges};
  }
  on_capture_thread([](Worker& w) { w.apply_edges(); });
}

void LinuxInputCapture::reset_crossing() { rearm_ = true; }

CaptureVerdict LinuxInputCapture::capture_problem() {
  {
    std::lock_guard lock(worker_mutex_);
    if (worker_ && !worker_->ended()) return {CaptureVerdict::kNoProblem, {}};
  }
  std::lock_guard lock(verdict_mutex_);
  if (start_error_) return {CaptureVerdict::kProblem, *start_error_};
  return {};
}

void LinuxInputCapture::set_hide_pointer(bool on) { apply_hide(&PointerHide::set_enabled, on); }

void LinuxInputCapture::hide_pointer_until_moved(bool on) {
  apply_hide(&PointerHide::set_hide_until_moved, on);
}

// The state machine changes under its lock; the cursor itself is hidden or shown on the
// capture thread, which owns the connection (while capture is stopped nothing is hidden).
void LinuxInputCapture::apply_hide(PointerHide::Result (PointerHide::*op)(bool), bool value) {
  bool ran = false;
  auto change = [&](Worker* w) {
    std::lock_guard lock(hide_mutex_);
    auto answer = (pointer_hide_.*op)(value);
    if (w != nullptr) w->apply_hide(answer);
    hidden_until_moved_ = pointer_hide_.applied() && pointer_hide_.until_moved();
    ran = true;
  };
  on_capture_thread([&](Worker& w) { change(&w); });
  if (!ran) change(nullptr);
}

}  // namespace veldrune
