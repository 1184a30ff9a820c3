#include "daemon/linux/selftest.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/testing/temp_dir.hpp"
#include "core/text_parts.hpp"
#include "daemon/linux/child_process.hpp"
#include "daemon/linux/testing/pulse_server.hpp"
#include "daemon/linux/testing/xvfb.hpp"

// After gtest: Xlib defines None and Bool as macros.
#include "daemon/linux/testing/split_screen.hpp"

namespace veldrune {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using ::testing::StartsWith;

const std::string kUsage =
    "usage: veldruned debug-macos monitors | vcp <id> <code> | clipboard | keymap | permissions "
    "| startup [on|off] | audio | audio-capture | capture | selftest | hotkey <text>\n";
const std::string kVcpUsage = "usage: veldruned debug-macos vcp <display id> <code, e.g. 0x10>\n";

struct SelftestOutcome {
  int status = -1;
  std::string out, err;
};

SelftestOutcome run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  SelftestOutcome r;
  r.status = debug_macos(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string_view line : text_lines(text)) lines.emplace_back(line);
  return lines;
}

// ---- Arguments and texts ----

TEST(SelftestArguments, UnknownOrMissingSubcommandPrintsTheUsage) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"nope"}, {"Monitors"}, {"monitors "}, {""}}) {
    SelftestOutcome r = run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(SelftestArguments, VcpNeedsAnIdAndAnEightBitCode) {
  ScopedEnv no_display("DISPLAY", nullptr);  // usage is judged before the display is needed
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"vcp"}, {"vcp", "1"}, {"vcp", "1", "0xZZ"}, {"vcp", "1", "256"}, {"vcp", "1", ""}}) {
    SelftestOutcome r = run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kVcpUsage);
  }
  struct Case {
    const char* text;
    std::optional<std::uint8_t> code;
  };
  for (Case c : {Case{"0x10", 0x10}, Case{"16", 0x10}, Case{"0X1f", 0x1F}, Case{"255", 0xFF},
                 Case{"0xff", 0xFF}, Case{"0x100", {}}, Case{"-1", {}}, Case{"0x", {}},
                 Case{"x10", {}}, Case{" 16", {}}, Case{"16 ", {}}, Case{"1e", {}}}) {
    EXPECT_EQ(parse_vcp_code(c.text), c.code) << c.text;
  }
}

TEST(SelftestArguments, HotkeyJoinsTheWordsAndShowsTheParse) {
  SelftestOutcome r = run({"hotkey", "Ctrl+Alt+S"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Ctrl+Alt+S -> ParsedShortcut { kind: 0, vk: 0x53, button: 0, modifiers: 3 }\n");
  r = run({"hotkey", "shift", "+", "mouse4"});
  EXPECT_EQ(r.out,
            "shift + mouse4 -> ParsedShortcut { kind: 1, vk: 0x00, button: 4, modifiers: 4 }\n");
  // A text that is no shortcut is still shown, and fails.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"hotkey"}, {"hotkey", "ctrl+"}, {"hotkey", "Ctrl+Alt+Nothing"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out,
                HasSubstr("-> ParsedShortcut { kind: 2, vk: 0x00, button: 0, modifiers: 0 }"));
  }
}

TEST(SelftestTexts, DebuggingForms) {
  EXPECT_EQ(debug_quoted("plain é ✓"), "\"plain é ✓\"");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\re\tf\x01g\x7f"), "\"a\\\"b\\\\c\\nd\\re\\tf\\u{1}g\\u{7f}\"");
  EXPECT_EQ(debug_optional(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_optional(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(debug_optional(std::optional<std::vector<std::string>>({"/a", "/b c"})),
            "Some([\"/a\", \"/b c\"])");
  EXPECT_EQ(debug_optional(std::optional<std::vector<std::string>>()), "None");
}

TEST(SelftestTexts, BuiltInImageIsA72BytePngOfTwoByOnePixels) {
  std::string_view png = selftest_png();
  ASSERT_EQ(png.size(), 72u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 8), std::string_view("\0\0\0\2\0\0\0\1", 8));  // width 2, height 1
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  EXPECT_TRUE(is_selftest_png(png));
  std::string changed(png);
  changed[40] ^= 1;
  EXPECT_FALSE(is_selftest_png(changed));
  EXPECT_FALSE(is_selftest_png(png.substr(0, 71)));
}

TEST(SelftestTexts, DdcRouteNamesOutputAndBus) {
  std::vector<DisplayEntry> entries(4);
  entries[0].id = 70, entries[0].output_name = "DP-1", entries[0].i2c_bus = 5;
  entries[1].id = 71, entries[1].output_name = "eDP-1", entries[1].builtin = true;
  entries[1].i2c_bus = 3;
  entries[2].id = 72, entries[2].output_name = "HDMI-1";
  entries[3].id = 0x80000123;
  auto opens = [](int) { return std::string(); };
  auto refuses = [](int bus) { return "Permission denied: /dev/i2c-" + std::to_string(bus); };
  struct Case {
    const char* id;
    bool bus_opens;
    const char* text;
  };
  for (Case c : {
           Case{"70", true, "XRandR output DP-1, I2C bus /dev/i2c-5"},
           Case{" 70 ", true, "XRandR output DP-1, I2C bus /dev/i2c-5"},
           Case{"70", false,
                "XRandR output DP-1, I2C bus /dev/i2c-5; cannot open: Permission denied: "
                "/dev/i2c-5"},
           Case{"71", true, "no DDC route (XRandR output eDP-1 is a built-in panel)"},
           Case{"72", true, "no DDC route (XRandR output HDMI-1 has no I2C bus)"},
           Case{"2147483939", true, "no DDC route (an XRandR monitor without an output)"},
           Case{"99", true, "no DDC route (no XRandR monitor with that id)"},
           Case{"DP-1", true, "no DDC route (no XRandR monitor with that id)"},
       }) {
    std::function<std::string(int)> problem = c.bus_opens
                                                  ? std::function<std::string(int)>(opens)
                                                  : std::function<std::string(int)>(refuses);
    EXPECT_EQ(ddc_route_text(entries, c.id, problem), c.text) << c.id;
  }
}

TEST(SelftestKeymap, EveryKeyRoundTrips) {
  SelftestOutcome r = run({"keymap"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "xkey vk    scan ext");
  EXPECT_EQ(lines.back(), fmt::format("{} keys, 0 round-trip failures", lines.size() - 2));
  EXPECT_GE(lines.size() - 2, 100u);
  // A (X key code 38) and the extended Delete key.
  EXPECT_THAT(r.out, HasSubstr("\n0x26 0x41 0x1E \n"));
  EXPECT_THAT(r.out, HasSubstr("\n0x77 0x2E 0x53 E0\n"));
}

TEST(SelftestStartup, ReportsAndSwitchesTheAutostartEntry) {
  testing::TempDir config;
  ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  std::string entry = (config / "autostart" / "veldrune-agent.desktop").string();
  std::string folder_line = "autostart folder: Some(\"" + (config / "autostart").string() + "\")\n";

  SelftestOutcome r = run({"startup"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, folder_line + "autostart entry: None\nenabled: false\n");

  r = run({"startup", "on"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, folder_line + "autostart entry: Some(\"" + entry + "\")\nenabled: true\n");
  EXPECT_TRUE(std::filesystem::exists(entry));

  r = run({"startup", "sometimes"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "usage: veldruned debug-macos startup [on|off] (got sometimes)\n");
  EXPECT_TRUE(std::filesystem::exists(entry));

  r = run({"startup", "off"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("enabled: false\n"));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// ---- Without a display ----

TEST(SelftestWithoutDisplay, DisplayProbesFailWithASentence) {
  for (const char* display : {static_cast<const char*>(nullptr), "", ":9876"}) {
    ScopedEnv env("DISPLAY", display);
    std::string expected = display && *display ? "Could not connect to the X display :9876.\n"
                                               : "No X display: DISPLAY is not set.\n";
    for (const auto& args : std::vector<std::vector<std::string>>{{"monitors"},
                                                                  {"vcp", "1", "0x10"},
                                                                  {"clipboard"},
                                                                  {"clipboard-rich"},
                                                                  {"clipboard-files"},
                                                                  {"capture"},
                                                                  {"signin-type"},
                                                                  {"selftest"}}) {
      SelftestOutcome r = run(args);
      EXPECT_EQ(r.status, 1) << args[0];
      EXPECT_EQ(r.out, expected) << args[0];
    }
    SelftestOutcome permissions = run({"permissions"});
    EXPECT_EQ(permissions.status, 0);
    EXPECT_THAT(permissions.out, HasSubstr("input sharing ready: false\n"));
  }
}

// ---- On a private X server ----

class SelftestOnX : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ok()); }

  // What another program reads from the clipboard.
  std::optional<std::string> xclip_text() {
    ChildRun read;
    read.time_limit = std::chrono::seconds(5);
    auto done = run_child({"xclip", "-selection", "clipboard", "-o"}, read);
    if (!done || done->exit_code != 0) return std::nullopt;
    return done->output;
  }
  void xclip_set(const std::string& text) {
    ChildRun put;
    put.input = text;
    put.keep_output = false;
    ASSERT_TRUE(run_child({"xclip", "-selection", "clipboard", "-i"}, put).has_value());
    for (int i = 0; i < 50 && xclip_text() != text; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  testing::Xvfb xvfb_{"1920x1080x24"};
  ScopedEnv display_{"DISPLAY", xvfb_.display().c_str()};
};

TEST_F(SelftestOnX, MonitorsListsTheScreen) {
  SelftestOutcome r = run({"monitors"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  std::string id = lines[0].substr(0, lines[0].find(' '));
  EXPECT_EQ(lines[0], id + "  Display " + id + "  fingerprint=  model_key=model:DISPLAY" + id +
                          "  ddc=false  builtin=false  bounds=1920x1080@0,0");

  SelftestOutcome vcp = run({"vcp", id, "0x10"});
  EXPECT_EQ(vcp.status, 1);
  EXPECT_THAT(vcp.out, StartsWith("route: no DDC route (XRandR output screen has no I2C bus)\n"));
  EXPECT_THAT(vcp.out, HasSubstr("VCP 0x10 on " + id + ": no answer ("));
  vcp = run({"vcp", "12345", "16"});
  EXPECT_EQ(vcp.status, 1);
  EXPECT_THAT(vcp.out, StartsWith("route: no DDC route (no XRandR monitor with that id)\n"));
}

TEST_F(SelftestOnX, MonitorsListsATwoMonitorLayout) {
  testing::SplitScreen split(xvfb_.display(), 960, 1080);
  ASSERT_TRUE(split.ok());
  SelftestOutcome r = run({"monitors"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_THAT(lines[0], HasSubstr("  builtin=false  bounds=960x1080@0,0"));
  EXPECT_THAT(lines[1], HasSubstr("  builtin=false  bounds=960x1080@960,0"));
  EXPECT_NE(lines[0].substr(0, lines[0].find(' ')), lines[1].substr(0, lines[1].find(' ')));
}

TEST_F(SelftestOnX, PermissionsAreAllThere) {
  SelftestOutcome r = run({"permissions"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "accessibility (X display reachable): true\ninput monitoring (XInput 2.2): true\n"
            "post events (XTEST): true\ninput sharing ready: true\n");
}

TEST_F(SelftestOnX, ClipboardTextRoundTripsAndThePreviousTextOutlivesTheCheck) {
  SelftestOutcome r = run({"clipboard"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "current text: none\nset: true, read back equal: true, restored: true\n");
  EXPECT_EQ(xclip_text(), std::nullopt);  // left empty, as it was

  xclip_set("before ✓");
  r = run({"clipboard"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "current text: 8 chars\nset: true, read back equal: true, restored: true\n");
  // The check's own clipboard connection is gone; the text is still there for others.
  EXPECT_EQ(xclip_text(), "before ✓");
}

TEST_F(SelftestOnX, ClipboardRichTextAndImage) {
  xclip_set("kept");
  SelftestOutcome r = run({"clipboard-rich"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "formatted: set true, text Some(\"Bold and plain\"), html Some(\"<b>Bold</b> and "
            "<i>plain</i> é\"), change counted true\n"
            "image: set true, read back 72 bytes, same true\n"
            "restored: true\n");
  EXPECT_EQ(xclip_text(), "kept");
}

TEST_F(SelftestOnX, ClipboardFilesOfferedLazilyAndReadFromAnotherProgram) {
  SelftestOutcome r = run({"clipboard-files"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "set true, fetched before paste 0, own items hidden true, fetches 1");
  std::string folder =
      (std::filesystem::temp_directory_path() / ("veldrune-clipfiles-" + std::to_string(getpid())))
          .string();
  EXPECT_EQ(lines[1],
            "another program read: [\"" + folder + "/Photos\", \"" + folder + "/note é.txt\"] ");
  EXPECT_EQ(lines[2], "file-manager-style copy read: Some([\"" + folder + "/from-finder.txt\"])");
  EXPECT_EQ(lines[3], "restored: true");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(xclip_text(), std::nullopt);
}

TEST_F(SelftestOnX, CaptureAndInjectionSelfTestPasses) {
  SelftestOutcome r = run({"selftest"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_THAT(lines[i], StartsWith("PASS "));
  EXPECT_EQ(lines[0], "PASS capture starts ()");
  EXPECT_EQ(lines.back(), "ALL PASSED");
  EXPECT_THAT(r.out, HasSubstr("PASS place_pointer(300, 200) -> Some((300, 200))\n"));

  SelftestOutcome capture = run({"capture"});
  EXPECT_EQ(capture.status, 0);
  EXPECT_THAT(capture.out, StartsWith("input capture started; "));
  EXPECT_THAT(capture.out, HasSubstr(" events seen in 2 s\n"));
}

// ---- Sound, on a private sound server ----

// A program playing until it is stopped.
class Player {
 public:
  explicit Player(const std::string& wav) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("paplay", "paplay", wav.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Player() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(SelftestSound, AudioPlaysSilence) {
  testing::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_client_env();
  SelftestOutcome r = run({"audio"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "played 200 ms of silence at 48 kHz stereo\n");
}

TEST(SelftestSound, AudioCaptureMeasuresAnotherProgramsTone) {
  if (!testing::have_program("sox") || !testing::have_program("paplay")) {
    GTEST_SKIP() << "sox or paplay is not installed";
  }
  testing::PulseServer server("rate=44100 channels=1");
  ASSERT_TRUE(server.ok()) << server.error();
  server.set_client_env();
  std::string wav = (server.folder() / "tone.wav").string();
  // At the output's own rate: a 48 kHz stream may switch an idle output to 48 kHz (the
  // server's alternate rate) before or after the capture reads the format.
  std::string make = "sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 8 sine 440 vol 0.5";
  ASSERT_EQ(std::system(make.c_str()), 0);
  Player player(wav);
  ASSERT_TRUE(player.ok());

  SelftestOutcome r = run({"audio-capture"});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0], "source: the monitor of the default PulseAudio output");
  unsigned long long bytes = 0;
  unsigned peak = 0;
  char rest[64] = {};
  ASSERT_EQ(
      std::sscanf(lines[1].c_str(), "captured %llu bytes at %63[^p]peak %u", &bytes, rest, &peak),
      3)
      << lines[1];
  EXPECT_EQ(std::string(rest), "44100 Hz, 1 ch, ");
  EXPECT_GT(bytes, 0u);
  EXPECT_GT(peak, 8000u);  // a tone at half volume, not silence or noise
}

TEST(SelftestSound, WithoutServerBothFail) {
  testing::TempDir dir;
  ScopedEnv server("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str());
  ScopedEnv home("HOME", dir.path().c_str());
  SelftestOutcome r = run({"audio-capture"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Could not reach the sound server"));
  r = run({"audio"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("Could not reach the sound server"));
  EXPECT_THAT(r.out, Not(HasSubstr("played")));
}

}  // namespace
}  // namespace veldrune
