// Typing at the login screen through the kernel: two virtual devices made with /dev/uinput,
// a keyboard with a relative mouse and an absolute pointer (positions 0..65535 over the whole
// screen), so the login screen's display server takes the events as it takes a real
// keyboard's. The encoding from the input stream's events to kernel events is a pure part of
// its own; every key and button pressed is remembered so release_all can let go of it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/input/input_event.hpp"
#include "core/unique_fd.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

// One kernel input event for one of the two devices.
struct UinputEvent {
  enum Device : std::uint8_t { kKeyboardMouse = 0, kAbsolutePointer = 1 };
  Device device = kKeyboardMouse;
  std::uint16_t type = 0;  // EV_KEY, EV_REL, EV_ABS, EV_SYN
  std::uint16_t code = 0;
  std::int32_t value = 0;
  friend bool operator==(const UinputEvent&, const UinputEvent&) = default;
};

class UinputEncoder {
 public:
  // The kernel events of one event, each device's batch closed by SYN_REPORT. Nothing for a
  // key without a Linux key code, a button other than 1..5 or a press of a held key.
  std::vector<UinputEvent> encode(const InputEvent& event);
  // Releases of every key and button held, one SYN_REPORT after them.
  std::vector<UinputEvent> release_all();

 private:
  std::vector<UinputEvent> press(std::uint16_t code, bool down);

  std::set<std::uint16_t> held_;
  std::int64_t wheel_remainder_ = 0;  // 1/120 notches not yet sent as a whole notch
};

// The Linux key code (evdev) of a key from another computer; none for keys not forwarded.
std::optional<std::uint16_t> linux_key_code(const InputEvent& event);
// BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA for buttons 1..5; none otherwise.
std::optional<std::uint16_t> linux_button_code(std::uint32_t button);

// An injector that neither knows nor places the pointer: the kernel keeps no position for a
// virtual device, and a record has none.
class BlindInjection : public InputInjection {
 public:
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position() override {
    return std::nullopt;
  }
  bool place_pointer(std::int32_t, std::int32_t) override { return false; }
};

class UinputInjection final : public BlindInjection {
 public:
  // Makes both devices on the uinput node; the reason when that fails.
  static std::expected<std::unique_ptr<UinputInjection>, std::string> open(
      const std::string& node = "/dev/uinput");
  ~UinputInjection() override;

  void inject(const InputEvent& event) override;
  void release_all() override;

 private:
  UinputInjection(UniqueFd keyboard_mouse, UniqueFd absolute);
  void write_events(const std::vector<UinputEvent>& events);

  std::mutex mutex_;
  UniqueFd devices_[2];    // guarded by mutex_
  UinputEncoder encoder_;  // guarded by mutex_
};

// The test platform's injector: one line per call in a file ("inject type=6 vk=65 ..." or
// "release_all"), so a test in another process reads what would have been typed.
class RecordingInjection final : public BlindInjection {
 public:
  explicit RecordingInjection(std::string path) : path_(std::move(path)) {}
  void inject(const InputEvent& event) override;
  void release_all() override;

 private:
  void append(const std::string& line);
  std::mutex mutex_;
  const std::string path_;
};

}  // namespace veldrune
