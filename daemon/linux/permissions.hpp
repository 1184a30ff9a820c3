// The three input permissions, as X11 grants them: reaching the display stands for
// accessibility trust, XInput2 (2.2 or later) for listening to input events and XTEST for
// posting them. X11 has nothing to ask the user for.
#pragma once

#include <cstdint>

typedef struct _XDisplay Display;

namespace veldrune {

inline constexpr std::uint32_t kPermissionAccessibility = 0x1;
inline constexpr std::uint32_t kPermissionInputMonitoring = 0x100;
inline constexpr std::uint32_t kPermissionPostEvents = 0x10000;
inline constexpr std::uint32_t kAllInputPermissions =
    kPermissionAccessibility | kPermissionInputMonitoring | kPermissionPostEvents;

// Opens $DISPLAY for the check; 0 when there is no display.
std::uint32_t input_permissions();
// The bits for an open display.
std::uint32_t input_permissions_of(Display* display);

// Changes nothing: an X11 session grants input access to every program of the user.
void request_permissions();

}  // namespace veldrune
