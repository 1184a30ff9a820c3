#include "daemon/signin/uinput.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

namespace veldrune {
namespace {

using E = UinputEvent;
constexpr auto kKbd = UinputEvent::kKeyboardMouse;
constexpr auto kAbs = UinputEvent::kAbsolutePointer;

InputEvent event(std::uint8_t type) {
  InputEvent e;
  e.type = type;
  return e;
}
InputEvent key(std::uint16_t vk, bool down, bool extended = false) {
  InputEvent e = event(down ? InputEvent::kKeyDown : InputEvent::kKeyUp);
  e.vk = vk;
  if (extended) e.flags |= InputEvent::kFlagExtended;
  return e;
}
InputEvent button(std::uint32_t b, bool down) {
  InputEvent e = event(down ? InputEvent::kButtonDown : InputEvent::kButtonUp);
  e.button = b;
  return e;
}
InputEvent move(std::uint8_t type, std::int32_t dx, std::int32_t dy) {
  InputEvent e = event(type);
  e.dx = dx;
  e.dy = dy;
  return e;
}
InputEvent wheel(std::int32_t amount) {
  InputEvent e = event(InputEvent::kWheel);
  e.wheel = amount;
  return e;
}
E syn(UinputEvent::Device d = kKbd) { return {d, EV_SYN, SYN_REPORT, 0}; }

TEST(UinputEncoding, EventsBecomeKernelEventsInOrder) {
  struct Step {
    const char* what;
    InputEvent in;
    std::vector<E> out;
  } steps[] = {
      {"A down", key(0x41, true), {{kKbd, EV_KEY, KEY_A, 1}, syn()}},
      {"A down again is no second press", key(0x41, true), {}},
      {"Shift down", key(0x10, true), {{kKbd, EV_KEY, KEY_LEFTSHIFT, 1}, syn()}},
      {"right arrow (extended)", key(0x27, true, true), {{kKbd, EV_KEY, KEY_RIGHT, 1}, syn()}},
      {"Enter up without a press", key(0x0D, false), {}},
      {"A up", key(0x41, false), {{kKbd, EV_KEY, KEY_A, 0}, syn()}},
      {"a key no table knows", key(0xFF, true), {}},
      {"left button", button(1, true), {{kKbd, EV_KEY, BTN_LEFT, 1}, syn()}},
      {"side button", button(4, true), {{kKbd, EV_KEY, BTN_SIDE, 1}, syn()}},
      {"button 6", button(6, true), {}},
      {"relative move",
       move(InputEvent::kMoveRelative, 5, -3),
       {{kKbd, EV_REL, REL_X, 5}, {kKbd, EV_REL, REL_Y, -3}, syn()}},
      {"no motion", move(InputEvent::kMoveRelative, 0, 0), {}},
      {"absolute position on the pointer device",
       move(InputEvent::kMoveAbsolute, 32768, 70000),
       {{kAbs, EV_ABS, ABS_X, 32768}, {kAbs, EV_ABS, ABS_Y, 65535}, syn(kAbs)}},
      {"half a notch", wheel(60), {{kKbd, EV_REL, REL_WHEEL_HI_RES, 60}, syn()}},
      {"the other half makes a notch",
       wheel(60),
       {{kKbd, EV_REL, REL_WHEEL_HI_RES, 60}, {kKbd, EV_REL, REL_WHEEL, 1}, syn()}},
      {"two notches down",
       wheel(-240),
       {{kKbd, EV_REL, REL_WHEEL_HI_RES, -240}, {kKbd, EV_REL, REL_WHEEL, -2}, syn()}},
  };
  UinputEncoder encoder;
  for (const Step& s : steps) EXPECT_EQ(encoder.encode(s.in), s.out) << s.what;

  std::vector<E> released = encoder.release_all();
  std::vector<E> expected = {{kKbd, EV_KEY, KEY_LEFTSHIFT, 0},
                             {kKbd, EV_KEY, KEY_RIGHT, 0},
                             {kKbd, EV_KEY, BTN_LEFT, 0},
                             {kKbd, EV_KEY, BTN_SIDE, 0},
                             syn()};
  std::sort(released.begin(), released.end() - 1,
            [](const E& a, const E& b) { return a.code < b.code; });
  EXPECT_EQ(released, expected);
  EXPECT_TRUE(encoder.release_all().empty()) << "nothing is held any more";
  EXPECT_EQ(encoder.encode(key(0x41, true)), (std::vector<E>{{kKbd, EV_KEY, KEY_A, 1}, syn()}));
}

// Runs only where this machine offers /dev/uinput: both devices are made, typed on and
// removed.
TEST(UinputDevice, MakesBothDevicesWhereTheKernelOffersThem) {
  if (::access("/dev/uinput", W_OK) != 0) GTEST_SKIP() << "no usable /dev/uinput here";
  auto injection = UinputInjection::open();
  ASSERT_TRUE(injection) << injection.error();
  (*injection)->inject(key(0x10, true));
  (*injection)->inject(move(InputEvent::kMoveAbsolute, 100, 100));
  (*injection)->release_all();
}

}  // namespace
}  // namespace veldrune
