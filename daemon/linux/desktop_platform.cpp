#include "daemon/linux/audio.hpp"
#include "daemon/linux/clipboard.hpp"
#include "daemon/linux/displays.hpp"
#include "daemon/linux/file_events.hpp"
#include "daemon/linux/input_capture.hpp"
#include "daemon/linux/input_injection.hpp"
#include "daemon/linux/start_at_login.hpp"
#include "daemon/platform/platform.hpp"

namespace veldrune {

Platform make_desktop_platform() {
  Platform platform;
  platform.displays = std::make_shared<LinuxDisplays>();
  platform.capture = std::make_shared<LinuxInputCapture>();
  platform.injection = std::make_shared<LinuxInputInjection>();
  platform.clipboard = std::make_shared<LinuxClipboard>();
  platform.audio = std::make_shared<LinuxAudio>();
  platform.start_at_login = std::make_shared<LinuxStartAtLogin>();
  platform.folder_events = std::make_shared<InotifyFolderEvents>();
  return platform;
}

}  // namespace veldrune
