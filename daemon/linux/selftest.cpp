#include "daemon/linux/selftest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <thread>

#include "core/files.hpp"
#include "daemon/linux/audio.hpp"
#include "daemon/linux/i2c_transport.hpp"
#include "daemon/linux/input_capture.hpp"
#include "daemon/linux/input_injection.hpp"
#include "daemon/linux/keycodes.hpp"
#include "daemon/linux/permissions.hpp"
#include "daemon/linux/pulse_session.hpp"
#include "daemon/linux/selftest_parts.hpp"
#include "daemon/linux/sound_meter.hpp"
#include "daemon/linux/start_at_login.hpp"
#include "daemon/linux/x_connection.hpp"
#include "daemon/platform/shortcut.hpp"

namespace veldrune {
namespace {

using selftest::Io;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: veldruned debug-macos monitors | vcp <id> <code> | clipboard | keymap | permissions "
    "| startup [on|off] | audio | audio-capture | capture | selftest | hotkey <text>\n";
constexpr std::string_view kVcpUsage =
    "usage: veldruned debug-macos vcp <display id> <code, e.g. 0x10>\n";

// 2 by 1 pixels (black, blue), RGBA.
constexpr std::array<std::uint8_t, 72> kSelftestPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xF4,
    0x22, 0x7F, 0x8A, 0x00, 0x00, 0x00, 0x0F, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x60,
    0x60, 0x60, 0xF8, 0x0F, 0x44, 0xFF, 0x01, 0x08, 0x01, 0x02, 0xFE, 0xAA, 0x87, 0xCA, 0xCE,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Why the X display cannot be used, or none when it can.
std::optional<std::string> x_display_problem() {
  auto name = env_var("DISPLAY");
  if (!name || name->empty()) return "No X display: DISPLAY is not set.";
  auto display = open_x_display(*name);
  if (!display) return display.error();
  return std::nullopt;
}

int monitors(Io io) {
  LinuxDisplays displays;
  std::vector<MonitorInfo> list = displays.monitors();
  if (list.empty()) {
    io.out << "no displays\n";
    return 0;
  }
  std::vector<DisplayEntry> entries = displays.list_entries();
  for (const MonitorInfo& m : list) {
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const DisplayEntry& e) { return std::to_string(e.id) == m.id; });
    bool builtin = entry != entries.end() && entry->builtin;
    io.out << fmt::format(
        "{}  {}  fingerprint={}  model_key={}  ddc={}  builtin={}  bounds={}x{}@{},{}\n", m.id,
        m.name, m.identity, m.model_key, m.ddc, builtin, m.width, m.height, m.x, m.y);
  }
  return 0;
}

int vcp(const std::vector<std::string>& args, Io io) {
  std::optional<std::uint8_t> code;
  if (args.size() >= 3) code = parse_vcp_code(args[2]);
  if (!code) {
    io.err << kVcpUsage;
    return 2;
  }
  if (auto problem = x_display_problem()) {
    io.out << *problem << "\n";
    return 1;
  }
  const std::string& id = args[1];
  LinuxDisplays displays;
  io.out << "route: " << ddc_route_text(displays.list_entries(), id, [](int bus) {
    auto opened = I2cTransport::open(bus);
    return opened ? std::string() : opened.error();
  }) << "\n";
  auto started = std::chrono::steady_clock::now();
  std::optional<VcpValue> value = displays.get_vcp(id, *code);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  if (!value) {
    io.out << fmt::format("VCP 0x{:02X} on {}: no answer ({} ms)\n", *code, id, ms);
    return 1;
  }
  io.out << fmt::format("VCP 0x{:02X} on {}: current {} maximum {} ({} ms)\n", *code, id,
                        value->current, value->maximum, ms);
  return 0;
}

// The key table by X key code, and both directions checked for every row.
int keymap(Io io) {
  io.out << "xkey vk    scan ext\n";
  int keys = 0, failures = 0;
  std::string failed;
  for (std::uint32_t x = 0; x < 256; ++x) {
    std::optional<WinKey> key = win_key_of_x(x);
    if (!key) continue;
    ++keys;
    io.out << fmt::format("0x{:02X} 0x{:02X} 0x{:02X} {}\n", x, key->vk, key->scan,
                          key->extended ? "E0" : "");
    if (x_keycode_of_win(key->vk, key->scan, key->extended) != x) {
      ++failures;
      failed += fmt::format("round trip failed for X key 0x{:02X}\n", x);
    }
  }
  io.out << failed << fmt::format("{} keys, {} round-trip failures\n", keys, failures);
  return failures == 0 ? 0 : 1;
}

int permissions(Io io) {
  std::uint32_t bits = input_permissions();
  io.out << fmt::format("accessibility (X display reachable): {}\n",
                        (bits & kPermissionAccessibility) != 0)
         << fmt::format("input monitoring (XInput 2.2): {}\n",
                        (bits & kPermissionInputMonitoring) != 0)
         << fmt::format("post events (XTEST): {}\n", (bits & kPermissionPostEvents) != 0)
         << fmt::format("input sharing ready: {}\n",
                        (bits & kAllInputPermissions) == kAllInputPermissions);
  return 0;
}

int startup(const std::vector<std::string>& args, Io io) {
  LinuxStartAtLogin start;
  if (args.size() >= 2) {
    if (args[1] != "on" && args[1] != "off") {
      io.err << fmt::format("usage: veldruned debug-macos startup [on|off] (got {})\n", args[1]);
      return 2;
    }
    if (auto set = start.set_enabled(args[1] == "on"); !set) {
      io.out << fmt::format("error: {}\n", set.error());
      return 1;
    }
  }
  std::optional<std::filesystem::path> dir = autostart_dir();
  std::optional<std::string> entry;
  std::error_code ec;
  if (dir && std::filesystem::exists(*dir / kAutostartFileName, ec)) {
    entry = (*dir / kAutostartFileName).string();
  }
  io.out << fmt::format("autostart folder: {}\n",
                        debug_optional(dir ? std::optional(dir->string()) : std::nullopt))
         << fmt::format("autostart entry: {}\n", debug_optional(entry))
         << fmt::format("enabled: {}\n", start.is_enabled());
  return 0;
}

int audio(Io io) {
  // Playback drops what it cannot play without a word, so the server is reached first: its
  // absence is a failure, as it is for audio-capture.
  if (auto server = PulseSession::connect("Veldrune", "self-test", 2s); !server) {
    io.out << fmt::format("Could not reach the sound server (PulseAudio or PipeWire): {}.\n",
                          server.error());
    return 1;
  }
  LinuxAudio sound;
  sound.play_pcm(48'000, 2, std::vector<std::uint8_t>(38'400, 0));
  selftest::pause_for(400ms);
  sound.stop_playback();
  io.out << "played 200 ms of silence at 48 kHz stereo\n";
  return 0;
}

int audio_capture(Io io) {
  LinuxAudio sound;
  io.out << "source: the monitor of the default PulseAudio output\n";
  auto stats = audio_capture_probe(sound, 3s);
  if (!stats) {
    io.out << stats.error() << "\n";
    return 1;
  }
  io.out << fmt::format("captured {} bytes at {} Hz, {} ch, peak {}\n", stats->bytes,
                        stats->sample_rate, stats->channels, stats->peak);
  return 0;
}

int capture(Io io) {
  LinuxInputCapture capture;
  auto seen = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto callback = std::make_shared<std::function<void(const CaptureEvent&)>>(
      [seen](const CaptureEvent&) { seen->fetch_add(1); });
  if (auto started = capture.start_capture(callback); !started) {
    io.out << fmt::format("input capture refused: {}\n", started.error());
    return 1;
  }
  selftest::pause_for(2s);
  capture.stop_capture();
  io.out << fmt::format("input capture started; {} events seen in 2 s\n", seen->load());
  return 0;
}

// The sign-in screen is an X display as well, so its typing goes through the same XTEST
// path as everything else.
int signin_type(Io io) {
  io.out << fmt::format("posts through XTEST: {}\n",
                        (input_permissions() & kPermissionPostEvents) != 0);
  LinuxInputInjection injector;
  for (std::uint16_t vk : {0x41, 0x42, 0x43}) {
    for (auto type : {InputEvent::kKeyDown, InputEvent::kKeyUp}) {
      InputEvent event;
      event.type = type;
      event.vk = vk;
      if (type == InputEvent::kKeyUp) event.flags = InputEvent::kFlagKeyUp;
      injector.inject(event);
      selftest::pause_for(30ms);
    }
  }
  return 0;
}

int hotkey(const std::vector<std::string>& args, Io io) {
  std::string text;
  for (std::size_t i = 1; i < args.size(); ++i) text += (i > 1 ? " " : "") + args[i];
  ParsedShortcut parsed = parse_shortcut(text);
  io.out << fmt::format("{} -> {}\n", text, shortcut_debug_text(parsed));
  return parsed.kind == ParsedShortcut::kInvalid ? 1 : 0;
}

bool needs_display(const std::string& word) {
  static const std::array<std::string_view, 8> kWords = {
      "monitors", "clipboard",   "clipboard-rich", "clipboard-files",
      "capture",  "signin-type", "selftest",       "vcp"};
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

}  // namespace

namespace selftest {
void pause_for(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }
}  // namespace selftest

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(texts[i]);
  }
  return out + "]";
}

std::string debug_optional(const std::optional<std::vector<std::string>>& texts) {
  return texts ? "Some(" + debug_list(*texts) + ")" : "None";
}

std::string_view selftest_png() {
  return {reinterpret_cast<const char*>(kSelftestPng.data()), kSelftestPng.size()};
}

bool is_selftest_png(std::string_view bytes) { return bytes == selftest_png(); }

std::optional<std::uint8_t> parse_vcp_code(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2), base = 16;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0xFF) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::string ddc_route_text(const std::vector<DisplayEntry>& entries, std::string_view id,
                           const std::function<std::string(int bus)>& bus_problem) {
  auto number = parse_monitor_id(id);
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [&](const DisplayEntry& e) { return number && e.id == *number; });
  if (entry == entries.end()) return "no DDC route (no XRandR monitor with that id)";
  if (entry->output_name.empty()) return "no DDC route (an XRandR monitor without an output)";
  if (entry->builtin) {
    return fmt::format("no DDC route (XRandR output {} is a built-in panel)", entry->output_name);
  }
  if (!entry->i2c_bus) {
    return fmt::format("no DDC route (XRandR output {} has no I2C bus)", entry->output_name);
  }
  std::string text =
      fmt::format("XRandR output {}, I2C bus /dev/i2c-{}", entry->output_name, *entry->i2c_bus);
  if (std::string problem = bus_problem(*entry->i2c_bus); !problem.empty()) {
    text += "; cannot open: " + problem;
  }
  return text;
}

int debug_macos(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Io io{out, err};
  const std::string word = args.empty() ? std::string() : args[0];
  static const std::array<std::string_view, 14> kKnown = {
      "monitors", "vcp",         "clipboard", "clipboard-rich", "clipboard-files",
      "keymap",   "permissions", "startup",   "audio",          "audio-capture",
      "capture",  "signin-type", "selftest",  "hotkey"};
  if (std::find(kKnown.begin(), kKnown.end(), word) == kKnown.end()) {
    err << kUsage;
    return 2;
  }
  if (word == "vcp") return vcp(args, io);  // its usage comes before the display check
  if (needs_display(word)) {
    if (auto problem = x_display_problem()) {
      out << *problem << "\n";
      return 1;
    }
  }
  if (word == "monitors") return monitors(io);
  if (word == "clipboard") return selftest::run_clipboard(io);
  if (word == "clipboard-rich") return selftest::run_clipboard_rich(io);
  if (word == "clipboard-files") return selftest::run_clipboard_files(io);
  if (word == "keymap") return keymap(io);
  if (word == "permissions") return permissions(io);
  if (word == "startup") return startup(args, io);
  if (word == "audio") return audio(io);
  if (word == "audio-capture") return audio_capture(io);
  if (word == "capture") return capture(io);
  if (word == "signin-type") return signin_type(io);
  if (word == "selftest") return selftest::run_scripted(io);
  return hotkey(args, io);
}

int debug_macos(const std::vector<std::string>& args) {
  int status = debug_macos(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}

}  // namespace veldrune
