#include "core/discovery/heartbeat.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"

namespace veldrune {

using Json = nlohmann::json;

namespace {

constexpr std::size_t kMaxScreens = 16;
constexpr std::size_t kMaxPortCodes = 32;
constexpr std::size_t kMaxScreenSizeEntries = 64;

// A string member cut to `n` units; anything else gives the empty text.
std::string cut_text(const Json& obj, std::string_view key, std::size_t n) {
  const std::string* s = json_string_member(obj, key);
  return s ? truncate_utf16(*s, n) : std::string();
}

// An integer member within min..max, else 0.
std::int64_t int_or_zero(const Json& obj, std::string_view key, std::int64_t min,
                         std::int64_t max) {
  if (json_member(obj, key) == nullptr) return 0;
  return json_int_in_range(obj, key, 0, min, max).value_or(0);
}

// Integers 1..255 of an array member, at most kMaxPortCodes of them.
std::vector<std::uint8_t> port_codes(const Json& obj, std::string_view key) {
  std::vector<std::uint8_t> codes;
  const Json* list = json_member(obj, key);
  if (list == nullptr || !list->is_array()) return codes;
  for (const Json& item : *list) {
    if (codes.size() == kMaxPortCodes) break;
    std::int64_t code = 0;
    if (item.is_number_unsigned()) {
      code = static_cast<std::int64_t>(std::min<std::uint64_t>(item.get<std::uint64_t>(), 256));
    } else if (item.is_number_integer()) {
      code = item.get<std::int64_t>();
    }
    if (code >= 1 && code <= 255) codes.push_back(static_cast<std::uint8_t>(code));
  }
  return codes;
}

constexpr std::string_view kCableNames[] = {"", "dp", "hdmi", "dvi", "vga"};

std::uint8_t cable_kind(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::uint8_t kind = 1; kind < std::size(kCableNames); ++kind) {
    if (lower == kCableNames[kind]) return kind;
  }
  return 0;
}

PortInfo read_port(const Json& port) {
  PortInfo out;
  if (!port.is_object()) return out;
  if (const std::string* cable = json_string_member(port, "cable")) out.cable = cable_kind(*cable);
  if (const Json* live = json_member(port, "live"); live && live->is_boolean()) {
    out.live = live->get<bool>();
  }
  out.inputs = port_codes(port, "inputs");
  if (const std::string* sure = json_string_member(port, "sure")) {
    out.sure = *sure == "confirmed" ? 2 : *sure == "deduced" ? 1 : 0;
  }
  out.empty = port_codes(port, "empty");
  return out;
}

J codes_json(const std::vector<std::uint8_t>& codes) {
  J list = J::array();
  for (std::uint8_t code : codes) list.push(J::integer(code));
  return list;
}

J port_json(const PortInfo& port) {
  J out = J::object();
  if (port.cable >= 1 && port.cable < std::size(kCableNames)) {
    out.f("cable", kCableNames[port.cable]);
  }
  if (port.live) out.f("live", *port.live);
  if (!port.inputs.empty()) out.f("inputs", codes_json(port.inputs));
  if (port.sure == 1) out.f("sure", "deduced");
  if (port.sure == 2) out.f("sure", "confirmed");
  if (!port.empty.empty()) out.f("empty", codes_json(port.empty));
  return out;
}

std::optional<ScreenInfo> read_screen(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::string* id = json_string_member(entry, "id");
  if (id == nullptr || id->empty() || utf16_len(*id) > 128) return std::nullopt;
  auto x = json_coord(entry, "x");
  auto y = json_coord(entry, "y");
  auto w = json_coord(entry, "w");
  auto h = json_coord(entry, "h");
  if (!x || !y || !w || !h) return std::nullopt;
  const std::string* fp = json_string_member(entry, "fp");
  if (fp && utf16_len(*fp) > 128) fp = nullptr;
  if (!(*w > 0 && *h > 0) && fp == nullptr) return std::nullopt;
  ScreenInfo screen;
  screen.id = *id;
  screen.name = cut_text(entry, "name", 128);
  if (const std::string* shared = json_string_member(entry, "shared");
      shared && utf16_len(*shared) <= 128) {
    screen.shared_key = *shared;
  }
  if (fp) screen.key = *fp;
  screen.x = static_cast<std::int32_t>(*x);
  screen.y = static_cast<std::int32_t>(*y);
  screen.width = static_cast<std::int32_t>(*w);
  screen.height = static_cast<std::int32_t>(*h);
  screen.scale_percent = std::min<std::uint32_t>(json_u32_max(entry, "scale", 100'000), 1000);
  screen.width_mm = json_u32_max(entry, "mm_w", 100'000);
  screen.height_mm = json_u32_max(entry, "mm_h", 100'000);
  return screen;
}

std::vector<ScreenInfo> read_screens(const Json& obj) {
  std::vector<ScreenInfo> screens;
  const Json* list = json_member(obj, "screens");
  if (list == nullptr || !list->is_array()) return screens;
  for (const Json& entry : *list) {
    if (screens.size() == kMaxScreens) break;
    if (auto screen = read_screen(entry)) screens.push_back(std::move(*screen));
  }
  return screens;
}

J screen_entry_json(const ScreenInfo& screen) {
  J out = J::object()
              .f("id", screen.id)
              .f("name", screen.name)
              .f("x", screen.x)
              .f("y", screen.y)
              .f("w", screen.width)
              .f("h", screen.height)
              .f("scale", screen.scale_percent)
              .f("mm_w", screen.width_mm)
              .f("mm_h", screen.height_mm);
  if (!screen.shared_key.empty()) out.f("shared", screen.shared_key);
  if (!screen.key.empty()) out.f("fp", screen.key);
  return out;
}

ScreensSet read_screens_set(const Json& obj) {
  ScreensSet out;
  const Json* set = json_member(obj, "screens_set");
  if (set == nullptr || !set->is_object()) return out;
  out.ver = static_cast<std::uint64_t>(
      int_or_zero(*set, "ver", 1, std::numeric_limits<std::int64_t>::max()));
  if (const Json* map = json_member(*set, "map")) out.map = read_screen_sizes(*map);
  return out;
}

// Every stored text cut to what a receiver keeps (read_heartbeat's limits).
void cut_to_receiver_limits(PeerInfo& hb) {
  hb.node_id = truncate_utf16(hb.node_id, 64);
  hb.machine_name = truncate_utf16(hb.machine_name, 64);
  hb.monitor_group_key = truncate_utf16(hb.monitor_group_key, 128);
  hb.sound_to = truncate_utf16(hb.sound_to, 64);
  hb.desk = truncate_utf16(hb.desk, 128);
  hb.dir_user = truncate_utf16(hb.dir_user, 256);
  hb.ver = truncate_utf16(hb.ver, 32);
  hb.folders_gen = truncate_utf16(hb.folders_gen, 64);
  hb.os = truncate_utf16(hb.os, 32);
}

}  // namespace

bool port_info_empty(const PortInfo& port) {
  return port.cable == 0 && !port.live && port.inputs.empty() && port.sure == 0;
}

J screen_sizes_json(const ScreenSizes& sizes) {
  J out = J::object();
  for (const auto& [key, size] : sizes) {
    J entry = J::object();
    if (!size.name.empty()) entry.f("name", size.name);
    if (size.w_mm != 0) entry.f("w_mm", size.w_mm);
    if (size.h_mm != 0) entry.f("h_mm", size.h_mm);
    if (size.rotation != 0) entry.f("rotation", size.rotation);
    out.f(key, std::move(entry));
  }
  return out;
}

ScreenSizes read_screen_sizes(const Json& value) {
  ScreenSizes out;
  if (!value.is_object()) return out;
  std::size_t examined = 0;
  for (auto it = value.begin(); it != value.end() && examined < kMaxScreenSizeEntries;
       ++it, ++examined) {
    const std::string& key = it.key();
    if (is_blank(key) || utf16_len(key) > 160 || !it->is_object()) continue;
    ScreenSize size;
    if (const std::string* name = json_string_member(*it, "name")) {
      size.name = truncate_utf16(trim_view(*name), 64);
    }
    size.w_mm = json_u32_max(*it, "w_mm", 5000);
    size.h_mm = json_u32_max(*it, "h_mm", 5000);
    if (size.w_mm < 20 || size.h_mm < 20) size.w_mm = size.h_mm = 0;
    std::uint32_t rotation = json_u32_max(*it, "rotation", 270);
    size.rotation = rotation == 90 || rotation == 180 || rotation == 270 ? rotation : 0;
    if (size.w_mm != 0 || !size.name.empty() || size.rotation != 0) out.emplace(key, size);
  }
  return out;
}

const std::string& running_os_name() {
  static const std::string name = [] {
    utsname names{};
    if (::uname(&names) != 0) return std::string("unknown");
    std::string lower = to_lower_text(names.sysname);
    return lower == "darwin" ? std::string("macos") : lower;
  }();
  return name;
}

J heartbeat_json(const PeerInfo& hb) {
  J out = J::object()
              .f("node_id", hb.node_id)
              .f("machine_name", hb.machine_name)
              .f("has_local_input", hb.has_local_input)
              .f("is_focused", hb.is_focused)
              .f("input_port", hb.input_port)
              .f("monitor_input_code", hb.monitor_input_code)
              .f("monitor_group_key", hb.monitor_group_key)
              .f("monitor_identity_verified", hb.monitor_identity_verified)
              .f("timestamp_utc", ticks_json(hb.timestamp_utc))
              .f("services_port", hb.services_port)
              .f("folders_gen", hb.folders_gen)
              .f("ssh", hb.ssh)
              .f("audio_sink", hb.audio_sink);
  if (!hb.sound_to.empty()) out.f("sound_to", hb.sound_to);
  if (hb.clip_port != 0) out.f("clip_port", hb.clip_port);
  if (hb.audio_port != 0) out.f("audio_port", hb.audio_port);
  out.f("node_key", hb.node_key).f("os", hb.os).f("message_type", hb.message_type);
  if (hb.layout != 0) {
    out.f("layout", hb.layout);
    if (hb.layout_ver != 0) out.f("layout_ver", hb.layout_ver);
    if (!hb.screens.empty()) {
      J screens = J::array();
      for (const ScreenInfo& screen : hb.screens) screens.push(screen_entry_json(screen));
      out.f("screens", std::move(screens));
    }
    if (!hb.no_cross.empty()) out.f("no_cross", hb.no_cross);
  }
  if (!hb.desk.empty()) out.f("desk", hb.desk);
  if (hb.site_ver != 0) out.f("site_ver", hb.site_ver);
  if (!hb.desk_wait.empty()) out.f("desk_wait", hb.desk_wait);
  if (!hb.dir_user.empty()) out.f("dir_user", hb.dir_user);
  if (hb.signin) out.f("signin", true);
  if (!hb.ver.empty()) out.f("ver", hb.ver);
  if (!port_info_empty(hb.port)) out.f("port", port_json(hb.port));
  if (hb.screens_set.ver > 0) {
    out.f("screens_set",
          J::object().f("ver", hb.screens_set.ver).f("map", screen_sizes_json(hb.screens_set.map)));
  }
  return out;
}

std::expected<PeerInfo, std::string> read_heartbeat(const Json& value, const SocketAddress& from,
                                                    Ticks now) {
  if (!value.is_object()) return std::unexpected("not an object");
  PeerInfo hb;
  // The strict fields, in announced order; the first failure drops the datagram.
  std::string error;
  auto take = [&error](auto result, auto& into) {
    if (!result) {
      error = result.error();
      return false;
    }
    into = std::move(*result);
    return true;
  };
  std::optional<Ticks> stamp;
  bool ok =
      take(json_str_not_null(value, "node_id"), hb.node_id) &&
      take(json_str_not_null(value, "machine_name"), hb.machine_name) &&
      take(json_bool_or(value, "has_local_input", false), hb.has_local_input) &&
      take(json_bool_or(value, "is_focused", false), hb.is_focused) &&
      take(json_i32_or(value, "input_port", 54322), hb.input_port) &&
      take(json_u8_or(value, "monitor_input_code", 15), hb.monitor_input_code) &&
      take(json_str_not_null(value, "monitor_group_key"), hb.monitor_group_key) &&
      take(json_bool_or(value, "monitor_identity_verified", false), hb.monitor_identity_verified) &&
      take(json_date(value, "timestamp_utc"), stamp) &&
      take(json_i32_or(value, "services_port", 0), hb.services_port) &&
      take(json_str_or(value, "folders_gen", ""), hb.folders_gen) &&
      take(json_bool_or(value, "ssh", false), hb.ssh) &&
      take(json_bool_or(value, "audio_sink", false), hb.audio_sink) &&
      take(json_str_not_null(value, "node_key"), hb.node_key) &&
      take(json_str_or(value, "os", ""), hb.os);
  if (!ok) return std::unexpected(error);
  hb.timestamp_utc = stamp.value_or(now);
  hb.sound_to = cut_text(value, "sound_to", 64);
  hb.clip_port = json_port(value, "clip_port");
  hb.audio_port = json_port(value, "audio_port");
  hb.message_type = "heartbeat";
  hb.layout = static_cast<std::uint32_t>(int_or_zero(value, "layout", 0, 1000));
  hb.layout_ver = static_cast<std::uint64_t>(
      int_or_zero(value, "layout_ver", 0, std::numeric_limits<std::int64_t>::max()));
  hb.screens = read_screens(value);
  hb.no_cross = cut_text(value, "no_cross", 200);
  hb.desk = cut_text(value, "desk", 128);
  hb.site_ver = static_cast<std::uint64_t>(
      int_or_zero(value, "site_ver", 0, std::numeric_limits<std::int64_t>::max()));
  hb.desk_wait = cut_text(value, "desk_wait", 1024);
  hb.dir_user = to_lower_text(cut_text(value, "dir_user", 256));
  if (const Json* signin = json_member(value, "signin"); signin && signin->is_boolean()) {
    hb.signin = signin->get<bool>();
  }
  hb.ver = cut_text(value, "ver", 32);
  if (const Json* port = json_member(value, "port")) hb.port = read_port(*port);
  hb.screens_set = read_screens_set(value);

  if (is_blank(hb.node_id)) return std::unexpected("no node id");
  Ticks skew = hb.timestamp_utc > now ? hb.timestamp_utc - now : now - hb.timestamp_utc;
  if (skew > kHeartbeatSkewLimit) return std::unexpected("clock skew");
  hb.node_id = truncate_utf16(hb.node_id, 64);
  hb.machine_name = truncate_utf16(hb.machine_name, 64);
  hb.monitor_group_key = truncate_utf16(hb.monitor_group_key, 128);
  if (utf16_len(hb.node_key) > 512) hb.node_key.clear();
  hb.address = from;
  return hb;
}

std::string own_monitor_group_key(const Config& config) {
  if (!is_blank(config.MonitorGroupOverride)) return trim_text(config.MonitorGroupOverride);
  return config.DetectedMonitorFingerprint;
}

PeerInfo default_heartbeat(Ticks now) {
  PeerInfo hb;
  hb.os = running_os_name();
  hb.message_type = "heartbeat";
  hb.input_port = 54322;
  hb.monitor_input_code = 15;
  hb.timestamp_utc = now;
  return hb;
}

PeerInfo own_heartbeat(const Config& config, const std::optional<std::string>& focus_holder,
                       Ticks now) {
  PeerInfo hb = default_heartbeat(now);
  hb.node_id = config.NodeId;
  hb.machine_name = config.MachineName;
  hb.has_local_input = config.HasLocalInput;
  hb.input_port = config.InputPort;
  hb.monitor_input_code = config.MonitorInputCode;
  hb.monitor_identity_verified = config.IsDetectedMonitorFingerprintVerified;
  hb.monitor_group_key = own_monitor_group_key(config);
  hb.is_focused = focus_holder && *focus_holder == config.NodeId;
  return hb;
}

std::string fitted_heartbeat_text(PeerInfo hb, std::size_t limit,
                                  std::vector<std::string>* left_out) {
  auto text = [&] { return json_to_text(heartbeat_json(hb)); };
  std::string out = text();
  auto note = [&](std::string what) {
    if (left_out) left_out->push_back(std::move(what));
  };
  // Each step leaves out detail the receivers can do without, least needed first.
  const std::pair<const char*, void (*)(PeerInfo&)> steps[] = {
      {"screens_set", [](PeerInfo& h) { h.screens_set = {}; }},
      {"desk_wait", [](PeerInfo& h) { h.desk_wait.clear(); }},
      {"no_cross", [](PeerInfo& h) { h.no_cross.clear(); }},
  };
  for (const auto& [name, apply] : steps) {
    if (out.size() <= limit) return out;
    apply(hb);
    std::string shorter = text();
    if (shorter.size() < out.size()) note(name);
    out = std::move(shorter);
  }
  std::size_t screens_before = hb.screens.size();
  while (out.size() > limit && !hb.screens.empty()) {
    hb.screens.pop_back();
    out = text();
  }
  if (hb.screens.size() != screens_before) {
    note(fmt::format("{} of {} screens", screens_before - hb.screens.size(), screens_before));
  }
  if (out.size() > limit) {
    cut_to_receiver_limits(hb);
    note("long texts");
    out = text();
  }
  return out;
}

std::expected<FocusClaim, std::string> read_focus_claim(const Json& value, Ticks now) {
  if (!value.is_object()) return std::unexpected("not an object");
  FocusClaim claim;
  auto type = json_str_or(value, "message_type", "focus_claim");
  if (!type) return std::unexpected(type.error());
  claim.message_type = std::move(*type);
  auto claimer = json_str_or(value, "claimer_node_id", "");
  if (!claimer) return std::unexpected(claimer.error());
  claim.claimer_node_id = std::move(*claimer);
  auto stamp = json_date(value, "timestamp_utc");
  if (!stamp) return std::unexpected(stamp.error());
  claim.timestamp_utc = stamp->value_or(now);
  auto code = json_u8_or(value, "requested_monitor_input_code", 15);
  if (!code) return std::unexpected(code.error());
  claim.requested_monitor_input_code = *code;
  auto ip = json_nullable_str_or(value, "claimer_ip", std::nullopt);
  if (!ip) return std::unexpected(ip.error());
  claim.claimer_ip = std::move(*ip);
  auto port = json_i32_or(value, "claimer_port", 54322);
  if (!port) return std::unexpected(port.error());
  claim.claimer_port = *port;
  return claim;
}

J focus_claim_json(const FocusClaim& claim) {
  return J::object()
      .f("message_type", claim.message_type)
      .f("claimer_node_id", claim.claimer_node_id)
      .f("timestamp_utc", ticks_json(claim.timestamp_utc))
      .f("requested_monitor_input_code", claim.requested_monitor_input_code)
      .f("claimer_ip", claim.claimer_ip)
      .f("claimer_port", claim.claimer_port);
}

}  // namespace veldrune
