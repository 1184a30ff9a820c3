#include "daemon/linux/drm_connector.hpp"

#include <algorithm>
#include <charconv>

#include "core/files.hpp"

namespace veldrune {
namespace {

std::string lower(std::string_view text) {
  std::string out;
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// "HDMI-A-1", "HDMI-1" and "HDMI1" all become "hdmi1"; "DisplayPort-1" and "DP-1" "dp1".
std::string comparable_name(std::string_view name) {
  std::string out;
  for (char c : lower(name)) {
    if (c != '-' && c != '_') out += c;
  }
  for (auto [from, to] : {std::pair{"displayport", "dp"}, std::pair{"hdmia", "hdmi"}}) {
    if (out.starts_with(from)) out = to + out.substr(std::string_view(from).size());
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// N of a name "i2c-N".
std::optional<int> i2c_number(std::string_view file_name) {
  if (!file_name.starts_with("i2c-")) return std::nullopt;
  file_name.remove_prefix(4);
  if (!all_digits(file_name) || file_name.size() > 6) return std::nullopt;
  int n = 0;
  std::from_chars(file_name.data(), file_name.data() + file_name.size(), n);
  return n;
}

// NAME of a folder "cardN-NAME".
std::optional<std::string> connector_name(std::string_view file_name) {
  if (!file_name.starts_with("card")) return std::nullopt;
  file_name.remove_prefix(4);
  auto dash = file_name.find('-');
  if (dash == std::string_view::npos || !all_digits(file_name.substr(0, dash)) ||
      dash + 1 == file_name.size()) {
    return std::nullopt;
  }
  return std::string(file_name.substr(dash + 1));
}

std::optional<int> find_i2c_bus(const fs::path& folder) {
  std::error_code ec;
  fs::path ddc = fs::read_symlink(folder / "ddc", ec);
  if (!ec) {
    if (auto bus = i2c_number(ddc.filename().string())) return bus;
  }
  // DisplayPort connectors carry their AUX channel's I2C adapter as a child folder.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (auto bus = i2c_number(entry.path().filename().string())) return bus;
  }
  return std::nullopt;
}

DrmConnector read_connector(const fs::path& folder, std::string name) {
  DrmConnector c;
  c.name = std::move(name);
  if (auto text = read_file(folder / "connector_id")) c.connector_id = parse_u32(*text);
  if (auto bytes = read_file(folder / "edid")) c.edid.assign(bytes->begin(), bytes->end());
  if (auto status = read_file(folder / "status")) c.connected = status->starts_with("connected");
  c.i2c_bus = find_i2c_bus(folder);
  return c;
}

template <class Pred>
const DrmConnector* only_one(const std::vector<DrmConnector>& connectors, Pred pred) {
  const DrmConnector* found = nullptr;
  for (const auto& c : connectors) {
    if (!pred(c)) continue;
    if (found) return nullptr;
    found = &c;
  }
  return found;
}

}  // namespace

std::vector<DrmConnector> list_drm_connectors(const fs::path& root) {
  std::vector<DrmConnector> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    if (auto name = connector_name(entry.path().filename().string())) {
      out.push_back(read_connector(entry.path(), std::move(*name)));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DrmConnector& a, const DrmConnector& b) { return a.name < b.name; });
  return out;
}

const DrmConnector* match_drm_connector(const std::vector<DrmConnector>& connectors,
                                        std::string_view output_name,
                                        std::optional<std::uint32_t> connector_id,
                                        std::span<const std::uint8_t> edid) {
  if (connector_id) {
    auto it = std::find_if(connectors.begin(), connectors.end(),
                           [&](const DrmConnector& c) { return c.connector_id == connector_id; });
    if (it != connectors.end()) return &*it;
  }
  if (!edid.empty()) {
    auto same_edid = [&](const DrmConnector& c) { return std::ranges::equal(c.edid, edid); };
    if (auto* c = only_one(connectors, same_edid)) return c;
  }
  std::string wanted = comparable_name(output_name);
  return only_one(connectors,
                  [&](const DrmConnector& c) { return comparable_name(c.name) == wanted; });
}

bool is_builtin_connector(std::string_view name) {
  std::string n = lower(name);
  return n.starts_with("edp") || n.starts_with("lvds") || n.starts_with("dsi");
}

std::uint8_t cable_kind_of_connector(std::string_view name) {
  std::string n = lower(name);
  if (n.starts_with("dpi")) return 0;  // a parallel panel interface, not DisplayPort
  if (n.starts_with("dp") || n.starts_with("displayport")) return 1;
  if (n.starts_with("hdmi")) return 2;
  if (n.starts_with("dvi")) return 3;
  if (n.starts_with("vga")) return 4;
  return 0;
}

}  // namespace veldrune
