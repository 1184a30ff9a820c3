// The four settings of config.json that the application shows when the state document does
// not carry them. Reading never fails: anything unreadable takes its default.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace veldrune::app {

struct EngineSettings {
  bool clipboard = true;                           // "EnableSmartClipboard"
  bool hotkeys = true;                             // "EnableGlobalHotkeys"
  std::string quickSwitch = "Ctrl+Alt+S";          // "QuickSwitchHotkey"
  std::map<std::string, std::string> nodeHotkeys;  // "NodeHotkeys"

  // From the bytes of config.json (a leading UTF-8 byte order mark is dropped).
  static EngineSettings from_bytes(std::string_view bytes);

  bool operator==(const EngineSettings&) const = default;
};

}  // namespace veldrune::app
