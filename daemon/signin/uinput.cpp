#include "daemon/signin/uinput.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/input-event-codes.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files.hpp"
#include "daemon/linux/keycodes.hpp"

namespace veldrune {
namespace {

constexpr std::int64_t kWheelNotch = 120;
// X key codes are the kernel's plus 8.
constexpr std::uint32_t kXKeycodeOffset = 8;
// The highest key code the keyboard device declares (KEY_MICMUTE): every key a keyboard
// layout table can name.
constexpr std::uint16_t kLastKey = KEY_MICMUTE;
constexpr std::int32_t kAbsoluteMax = 65535;

UinputEvent sync(UinputEvent::Device device) { return {device, EV_SYN, SYN_REPORT, 0}; }

std::expected<void, std::string> ioctl_checked(int fd, unsigned long request, unsigned long arg) {
  if (::ioctl(fd, request, arg) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> ioctl_setup(int fd, const char* name, std::uint16_t product) {
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x5644;
  setup.id.product = product;
  std::snprintf(setup.name, sizeof setup.name, "%s", name);
  if (::ioctl(fd, UI_DEV_SETUP, &setup) != 0) return std::unexpected(errno_text(errno));
  if (::ioctl(fd, UI_DEV_CREATE) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<UniqueFd, std::string> make_keyboard_mouse(const std::string& node) {
  UniqueFd fd(::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("{}: {}", node, errno_text(errno)));
  for (unsigned long bit : {EV_KEY, EV_REL, EV_SYN}) {
    if (auto ok = ioctl_checked(fd.get(), UI_SET_EVBIT, bit); !ok)
      return std::unexpected(ok.error());
  }
  for (unsigned long key = 1; key <= kLastKey; ++key) {
    if (auto ok = ioctl_checked(fd.get(), UI_SET_KEYBIT, key); !ok)
      return std::unexpected(ok.error());
  }
  for (unsigned long button : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}) {
    if (auto ok = ioctl_checked(fd.get(), UI_SET_KEYBIT, button); !ok) {
      return std::unexpected(ok.error());
    }
  }
  for (unsigned long axis : {REL_X, REL_Y, REL_WHEEL, REL_WHEEL_HI_RES}) {
    if (auto ok = ioctl_checked(fd.get(), UI_SET_RELBIT, axis); !ok)
      return std::unexpected(ok.error());
  }
  if (auto ok = ioctl_setup(fd.get(), "Veldrune sign-in keyboard and mouse", 1); !ok) {
    return std::unexpected(ok.error());
  }
  return fd;
}

std::expected<UniqueFd, std::string> make_absolute_pointer(const std::string& node) {
  UniqueFd fd(::open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("{}: {}", node, errno_text(errno)));
  for (unsigned long bit : {EV_KEY, EV_ABS, EV_SYN}) {
    if (auto ok = ioctl_checked(fd.get(), UI_SET_EVBIT, bit); !ok)
      return std::unexpected(ok.error());
  }
  // A button makes desktop input stacks take the device for a pointer, not a joystick.
  if (auto ok = ioctl_checked(fd.get(), UI_SET_KEYBIT, BTN_LEFT); !ok) {
    return std::unexpected(ok.error());
  }
  for (std::uint16_t axis : {ABS_X, ABS_Y}) {
    if (auto ok = ioctl_checked(fd.get(), UI_SET_ABSBIT, axis); !ok)
      return std::unexpected(ok.error());
    uinput_abs_setup abs{};
    abs.code = axis;
    abs.absinfo.minimum = 0;
    abs.absinfo.maximum = kAbsoluteMax;
    if (::ioctl(fd.get(), UI_ABS_SETUP, &abs) != 0) return std::unexpected(errno_text(errno));
  }
  if (auto ok = ioctl_setup(fd.get(), "Veldrune sign-in pointer", 2); !ok) {
    return std::unexpected(ok.error());
  }
  return fd;
}

}  // namespace

std::optional<std::uint16_t> linux_key_code(const InputEvent& event) {
  auto x = x_keycode_of_win(event.vk, event.scan, (event.flags & InputEvent::kFlagExtended) != 0);
  if (!x || *x <= kXKeycodeOffset || *x - kXKeycodeOffset > kLastKey) return std::nullopt;
  return static_cast<std::uint16_t>(*x - kXKeycodeOffset);
}

std::optional<std::uint16_t> linux_button_code(std::uint32_t button) {
  switch (button) {
    case 1:
      return BTN_LEFT;
    case 2:
      return BTN_RIGHT;
    case 3:
      return BTN_MIDDLE;
    case 4:
      return BTN_SIDE;
    case 5:
      return BTN_EXTRA;
    default:
      return std::nullopt;
  }
}

std::vector<UinputEvent> UinputEncoder::press(std::uint16_t code, bool down) {
  if (down ? !held_.insert(code).second : held_.erase(code) == 0) {
    // A second press of a held key would repeat it; a release of a key not held is noise.
    return {};
  }
  return {{UinputEvent::kKeyboardMouse, EV_KEY, code, down ? 1 : 0},
          sync(UinputEvent::kKeyboardMouse)};
}

std::vector<UinputEvent> UinputEncoder::encode(const InputEvent& event) {
  constexpr auto kRel = UinputEvent::kKeyboardMouse;
  constexpr auto kAbs = UinputEvent::kAbsolutePointer;
  switch (event.type) {
    case InputEvent::kMoveRelative:
      if (event.dx == 0 && event.dy == 0) return {};
      return {{kRel, EV_REL, REL_X, event.dx}, {kRel, EV_REL, REL_Y, event.dy}, sync(kRel)};
    case InputEvent::kMoveAbsolute:
      return {{kAbs, EV_ABS, ABS_X, std::clamp(event.dx, 0, kAbsoluteMax)},
              {kAbs, EV_ABS, ABS_Y, std::clamp(event.dy, 0, kAbsoluteMax)},
              sync(kAbs)};
    case InputEvent::kButtonDown:
    case InputEvent::kButtonUp: {
      auto code = linux_button_code(event.button);
      if (!code) return {};
      return press(*code, event.type == InputEvent::kButtonDown);
    }
    case InputEvent::kWheel: {
      if (event.wheel == 0) return {};
      std::int64_t total = wheel_remainder_ + event.wheel;
      wheel_remainder_ = total % kWheelNotch;
      std::vector<UinputEvent> out{{kRel, EV_REL, REL_WHEEL_HI_RES, event.wheel}};
      if (auto notches = static_cast<std::int32_t>(total / kWheelNotch); notches != 0) {
        out.push_back({kRel, EV_REL, REL_WHEEL, notches});
      }
      out.push_back(sync(kRel));
      return out;
    }
    case InputEvent::kKeyDown:
    case InputEvent::kKeyUp: {
      auto code = linux_key_code(event);
      if (!code) return {};
      return press(*code, event.type == InputEvent::kKeyDown);
    }
    default:
      return {};
  }
}

std::vector<UinputEvent> UinputEncoder::release_all() {
  wheel_remainder_ = 0;
  if (held_.empty()) return {};
  std::vector<UinputEvent> out;
  for (std::uint16_t code : held_) out.push_back({UinputEvent::kKeyboardMouse, EV_KEY, code, 0});
  held_.clear();
  out.push_back(sync(UinputEvent::kKeyboardMouse));
  return out;
}

std::expected<std::unique_ptr<UinputInjection>, std::string> UinputInjection::open(
    const std::string& node) {
  auto keyboard = make_keyboard_mouse(node);
  if (!keyboard) return std::unexpected(keyboard.error());
  auto pointer = make_absolute_pointer(node);
  if (!pointer) {
    ::ioctl(keyboard->get(), UI_DEV_DESTROY);
    return std::unexpected(pointer.error());
  }
  return std::unique_ptr<UinputInjection>(
      new UinputInjection(std::move(*keyboard), std::move(*pointer)));
}

UinputInjection::UinputInjection(UniqueFd keyboard_mouse, UniqueFd absolute)
    : devices_{std::move(keyboard_mouse), std::move(absolute)} {}

UinputInjection::~UinputInjection() {
  std::lock_guard lock(mutex_);
  write_events(encoder_.release_all());
  // Destroying a device makes the kernel let go of whatever it still holds.
  for (UniqueFd& fd : devices_) ::ioctl(fd.get(), UI_DEV_DESTROY);
}

void UinputInjection::write_events(const std::vector<UinputEvent>& events) {
  for (const UinputEvent& e : events) {
    input_event raw{};
    raw.type = e.type;
    raw.code = e.code;
    raw.value = e.value;
    // A full event queue drops the event rather than hold the helper.
    [[maybe_unused]] auto n = ::write(devices_[e.device].get(), &raw, sizeof raw);
  }
}

void UinputInjection::inject(const InputEvent& event) {
  std::lock_guard lock(mutex_);
  write_events(encoder_.encode(event));
}

void UinputInjection::release_all() {
  std::lock_guard lock(mutex_);
  write_events(encoder_.release_all());
}

void RecordingInjection::append(const std::string& line) {
  std::lock_guard lock(mutex_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void RecordingInjection::inject(const InputEvent& e) {
  append(fmt::format("inject type={} vk={} dx={} dy={} button={} wheel={}\n", e.type, e.vk, e.dx,
                     e.dy, e.button, e.wheel));
}

void RecordingInjection::release_all() { append("release_all\n"); }

}  // namespace veldrune
