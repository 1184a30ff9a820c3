#include "daemon/linux/clipboard.hpp"
#include "daemon/linux/displays.hpp"
#include "daemon/linux/input_capture.hpp"
#include "daemon/linux/input_injection.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

Platform make_desktop_platform() {
  Platform platform;
  platform.displays = std::make_shared<LinuxDisplays>();
  platform.capture = std::make_shared<LinuxInputCapture>();
  platform.injection = std::make_shared<LinuxInputInjection>();
  platform.clipboard = std::make_shared<LinuxClipboard>();
  return platform;
}

}  // namespace veldrune
