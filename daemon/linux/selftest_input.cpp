// The scripted check of capture and injection. Physical input is played by a pointer and
// keyboard pair of its own (an XInput2 master with its XTEST devices, removed at the end):
// the capture reports it like a person's hand, while the injector's events come from the
// core devices and must not come back.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fmt/format.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "daemon/linux/input_capture.hpp"
#include "daemon/linux/input_injection.hpp"
#include "daemon/linux/selftest_parts.hpp"
#include "daemon/linux/x_connection.hpp"

namespace veldrune::selftest {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kEvdevOffset = 8;  // X key code = evdev code + 8
constexpr unsigned kKeyA = KEY_A + kEvdevOffset;
constexpr unsigned kKeyS = KEY_S + kEvdevOffset;
constexpr unsigned kKeyD = KEY_D + kEvdevOffset;
constexpr unsigned kLeftCtrl = KEY_LEFTCTRL + kEvdevOffset;
constexpr unsigned kLeftAlt = KEY_LEFTALT + kEvdevOffset;
constexpr char kHandName[] = "Veldrune self-test";

// A keyboard and pointer of their own on $DISPLAY, standing for the person's hand.
class TestHand {
 public:
  TestHand() {
    auto display = open_x_display("");
    if (!display) return;
    display_ = std::move(*display);
    Display* d = display_.get();
    int opcode, event, error, major = 2, minor = 2;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
      return;
    }
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>(kHandName);
    add.send_core = True;
    add.enable = True;
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
    XSync(d, False);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i) {
      std::string name = devices[i].name;
      if (name == std::string(kHandName) + " pointer") pointer_ = devices[i].deviceid;
      if (name == std::string(kHandName) + " keyboard") keyboard_ = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    // XTest requests of this connection now go through the new master's XTEST devices.
    if (pointer_ > 0) XISetClientPointer(d, None, pointer_);
    XSync(d, False);
  }
  TestHand(const TestHand&) = delete;
  TestHand& operator=(const TestHand&) = delete;
  ~TestHand() {
    if (pointer_ <= 0) return;
    XIRemoveMasterInfo remove{};
    remove.type = XIRemoveMaster;
    remove.deviceid = pointer_;
    remove.return_mode = XIFloating;
    XIChangeHierarchy(display_.get(), reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
    XSync(display_.get(), False);
  }

  void key(unsigned x_keycode, bool down) {
    if (keyboard_ <= 0) return;
    XTestFakeKeyEvent(display_.get(), x_keycode, down, CurrentTime);
    XSync(display_.get(), False);
  }
  void tap(unsigned x_keycode) {
    key(x_keycode, true);
    key(x_keycode, false);
  }
  void move_by(int dx, int dy) {
    if (pointer_ <= 0) return;
    XTestFakeRelativeMotionEvent(display_.get(), dx, dy, CurrentTime);
    XSync(display_.get(), False);
  }

 private:
  XDisplayPtr display_;
  int pointer_ = 0, keyboard_ = 0;
};

// What the capture delivered, each list under its own lock (filled on the capture thread).
struct Captured {
  std::mutex events_mutex;  // guards events
  std::vector<InputEvent> events;
  std::mutex hits_mutex;  // guards hits
  std::vector<std::uint64_t> hits;

  void clear_events() {
    std::lock_guard lock(events_mutex);
    events.clear();
  }
  void clear_hits() {
    std::lock_guard lock(hits_mutex);
    hits.clear();
  }
  std::vector<InputEvent> event_list() {
    std::lock_guard lock(events_mutex);
    return events;
  }
  bool hit(std::uint64_t index) {
    std::lock_guard lock(hits_mutex);
    return std::find(hits.begin(), hits.end(), index) != hits.end();
  }
};

CaptureCallback selftest_capture_callback(std::shared_ptr<Captured> captured) {
  return std::make_shared<std::function<void(const CaptureEvent&)>>(
      [captured](const CaptureEvent& event) {
        if (event.kind == CaptureEvent::kInput) {
          std::lock_guard lock(captured->events_mutex);
          captured->events.push_back(event.input);
        } else if (event.kind == CaptureEvent::kShortcut) {
          std::lock_guard lock(captured->hits_mutex);
          captured->hits.push_back(event.index);
        }
      });
}

std::string selftest_line(bool pass, std::string_view what) {
  return fmt::format("{} {}\n", pass ? "PASS" : "FAIL", what);
}

void selftest_pause() { pause_for(250ms); }

std::string position_text(const std::optional<std::pair<std::int32_t, std::int32_t>>& p) {
  return p ? fmt::format("Some(({}, {}))", p->first, p->second) : "None";
}

bool has_key(const std::vector<InputEvent>& events, std::uint8_t type, std::uint16_t vk) {
  return std::any_of(events.begin(), events.end(), [&](const InputEvent& e) {
    return (type == 0 || e.type == type) && e.vk == vk;
  });
}

void inject_key(InputInjection& injector, std::uint16_t vk, std::uint16_t scan, bool down) {
  InputEvent event;
  event.type = down ? InputEvent::kKeyDown : InputEvent::kKeyUp;
  event.vk = vk;
  event.scan = scan;
  if (!down) event.flags = InputEvent::kFlagKeyUp;
  injector.inject(event);
}

}  // namespace

int run_scripted(Io io) {
  int failures = 0;
  auto check = [&](bool pass, std::string_view what) {
    io.out << selftest_line(pass, what);
    if (!pass) ++failures;
  };

  auto captured = std::make_shared<Captured>();
  LinuxInputCapture capture;
  capture.set_hotkeys({"Ctrl+Alt+S"});
  Result started = capture.start_capture(selftest_capture_callback(captured));
  check(started.has_value(),
        fmt::format("capture starts ({})", started ? std::string() : started.error()));
  pause_for(500ms);

  TestHand hand;
  captured->clear_events();
  hand.tap(kKeyA);
  selftest_pause();
  std::vector<InputEvent> events = captured->event_list();
  check(has_key(events, InputEvent::kKeyDown, 0x41) && has_key(events, InputEvent::kKeyUp, 0x41),
        fmt::format("a physical A is captured as VK 0x41 down and up ({} events)", events.size()));

  LinuxInputInjection injector;
  captured->clear_events();
  hand.move_by(30, 20);
  selftest_pause();
  events = captured->event_list();
  auto moves = std::count_if(events.begin(), events.end(), [](const InputEvent& e) {
    return e.type == InputEvent::kMoveRelative || e.type == InputEvent::kMoveAbsolute;
  });
  check(moves >= 1, fmt::format("a physical mouse move is captured ({} move events)", moves));

  captured->clear_hits();
  hand.key(kLeftCtrl, true);
  hand.key(kLeftAlt, true);
  hand.tap(kKeyS);
  hand.key(kLeftAlt, false);
  hand.key(kLeftCtrl, false);
  selftest_pause();
  check(captured->hit(0), "Ctrl+Alt+S fires the shortcut");

  captured->clear_events();
  inject_key(injector, 0x42, 0x30, true);
  inject_key(injector, 0x42, 0x30, false);
  selftest_pause();
  check(!has_key(captured->event_list(), 0, 0x42), "injected B is not captured back");

  auto before = injector.pointer_position();
  InputEvent move;
  move.type = InputEvent::kMoveRelative;
  move.dx = 40;
  move.dy = 25;
  injector.inject(move);
  selftest_pause();
  auto after = injector.pointer_position();
  check(before && after && before != after,
        fmt::format("a relative move moves the pointer ({} -> {})", position_text(before),
                    position_text(after)));

  bool placed = injector.place_pointer(300, 200);
  selftest_pause();
  auto where = injector.pointer_position();
  check(placed && where && std::abs(where->first - 300) <= 1 && std::abs(where->second - 200) <= 1,
        fmt::format("place_pointer(300, 200) -> {}", position_text(where)));

  capture.set_suppress(true);
  captured->clear_events();
  hand.tap(kKeyD);
  selftest_pause();
  capture.set_suppress(false);
  check(has_key(captured->event_list(), 0, 0x44),
        "while suppressed, a physical D is still reported (to be forwarded)");

  injector.release_all();
  capture.stop_capture();
  io.out << (failures == 0 ? std::string("ALL PASSED") : fmt::format("{} FAILED", failures))
         << "\n";
  return failures == 0 ? 0 : 1;
}

}  // namespace veldrune::selftest
