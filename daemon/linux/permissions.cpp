#include "daemon/linux/permissions.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include "daemon/linux/x_connection.hpp"

namespace veldrune {

std::uint32_t input_permissions_of(Display* display) {
  if (display == nullptr) return 0;
  std::uint32_t bits = kPermissionAccessibility;
  int opcode = 0, event_base = 0, error_base = 0;
  int major = 2, minor = 2;
  if (XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base) &&
      XIQueryVersion(display, &major, &minor) == Success && (major > 2 || minor >= 2)) {
    bits |= kPermissionInputMonitoring;
  }
  int xtest_major = 0, xtest_minor = 0;
  if (XTestQueryExtension(display, &event_base, &error_base, &xtest_major, &xtest_minor)) {
    bits |= kPermissionPostEvents;
  }
  return bits;
}

std::uint32_t input_permissions() {
  auto display = open_x_display("");
  if (!display) return 0;
  return input_permissions_of(display->get());
}

void request_permissions() {}

}  // namespace veldrune
