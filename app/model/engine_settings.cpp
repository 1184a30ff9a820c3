#include "app/model/engine_settings.hpp"

#include "app/model/json_read.hpp"

namespace veldrune::app {

namespace {

// Blank after trimming spaces and tabs (line breaks count as content).
bool blank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

}  // namespace

EngineSettings EngineSettings::from_bytes(std::string_view bytes) {
  EngineSettings settings;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto parsed = parse_json(bytes);
  if (!parsed) return settings;
  auto keys = Keys::of(*parsed);
  if (!keys) return settings;
  settings.clipboard = keys->get("EnableSmartClipboard", settings.clipboard);
  settings.hotkeys = keys->get("EnableGlobalHotkeys", settings.hotkeys);
  auto quick = keys->get("QuickSwitchHotkey", std::string());
  if (!blank(quick)) settings.quickSwitch = quick;
  auto nodes = keys->get("NodeHotkeys", std::map<std::string, std::string>());
  for (auto& [node, hotkey] : nodes) {
    if (!blank(hotkey)) settings.nodeHotkeys.emplace(node, std::move(hotkey));
  }
  return settings;
}

}  // namespace veldrune::app
