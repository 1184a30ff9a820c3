#include "daemon/platform/platform.hpp"

#include <fmt/format.h>

#include <cctype>

namespace veldrune {

std::string model_key_of(const std::string& name) {
  std::string kept;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) kept += static_cast<char>(std::toupper(c));
  }
  return kept.empty() ? std::string() : "model:" + kept;
}

std::vector<MonitorInfo> Displays::screens() {
  std::vector<MonitorInfo> out;
  for (auto& m : monitors()) {
    if (m.width > 0 && m.height > 0) out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::uint8_t> Displays::monitor_inputs(const std::string&) { return {}; }
std::uint8_t Displays::cable_connected(const std::string&) { return 0; }

void InputCapture::set_crossing_edges(bool, const std::vector<CrossingEdge>&) {}
void InputCapture::reset_crossing() {}
CaptureVerdict InputCapture::capture_problem() { return {}; }

bool ClipboardAccess::set_shared_text(std::shared_ptr<const std::string> text) {
  return text && set_text(*text);
}
std::optional<std::string> ClipboardAccess::get_html() { return std::nullopt; }
bool ClipboardAccess::set_rich_text(const std::string& text, const std::string&) {
  return set_text(text);
}
std::optional<std::int64_t> ClipboardAccess::change_count() { return std::nullopt; }
bool ClipboardAccess::set_watched(bool) { return false; }

}  // namespace veldrune
