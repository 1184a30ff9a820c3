#include "daemon/linux/displays.hpp"

#include <gtest/gtest.h>
// After gtest, whose names the X headers' macros would clash with.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <functional>
#include <map>

#include "core/testing/eventually.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/linux/testing/fake_ddc_monitor.hpp"
#include "daemon/linux/testing/split_screen.hpp"
#include "daemon/linux/testing/xvfb.hpp"

namespace veldrune {
namespace {

using testing::FakeDdcMonitor;
using testing::RecordedWaits;
using namespace std::chrono_literals;

std::vector<std::uint8_t> edid_named(const std::string& name, std::uint32_t serial) {
  std::vector<std::uint8_t> e(128, 0);
  e[8] = 0x10, e[9] = 0xAC, e[10] = 0x34, e[11] = 0x12;
  for (int i = 0; i < 4; ++i) e[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  e[75] = 0xFC;
  for (std::size_t i = 0; i < 13; ++i)
    e[77 + i] = i < name.size() ? name[i] : (i == name.size() ? '\n' : ' ');
  return e;
}

TEST(MonitorId, Parsing) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"63", 63},
      {" 63\n", 63},
      {"007", 7},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"6 3", std::nullopt},
      {"HDMI-1", std::nullopt},
      {"0x3f", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_monitor_id(text), want) << text;
}

DisplayEntry entry(std::uint32_t id, std::string output, std::int32_t x, std::int32_t width,
                   std::int32_t height, std::optional<int> bus = std::nullopt) {
  DisplayEntry e;
  e.id = id, e.output_name = std::move(output), e.x = x, e.width = width, e.height = height;
  e.i2c_bus = bus;
  return e;
}

LinuxDisplaysOptions x_options(const std::string& display) {
  LinuxDisplaysOptions o;
  o.x_display = display;
  return o;
}

TEST(MonitorInfoOf, NamesIdentityAndSize) {
  DisplayEntry named = entry(70, "DP-2", -1920, 1920, 1080);
  named.width_mm = 600, named.height_mm = 340, named.edid = edid_named("DELL U2720Q", 5);
  MonitorInfo m = monitor_info_of(named, true);
  EXPECT_EQ(m.id, "70");
  EXPECT_EQ(m.name, "DELL U2720Q");
  EXPECT_EQ(m.model_key, "model:DELLU2720Q");
  EXPECT_EQ(m.identity, "edid:DEL-1234-00000005");
  EXPECT_EQ(std::tie(m.x, m.y, m.width, m.height), std::make_tuple(-1920, 0, 1920, 1080));
  EXPECT_EQ(std::tie(m.width_mm, m.height_mm), std::make_tuple(600u, 340u));
  EXPECT_EQ(m.scale_percent, 100u);
  EXPECT_FALSE(m.ddc);

  DisplayEntry panel = entry(80, "eDP-1", 0, 1600, 900);
  panel.width_mm = 15, panel.height_mm = 300, panel.builtin = true;
  EXPECT_EQ(monitor_info_of(panel, true).name, "Built-in display");
  EXPECT_EQ(monitor_info_of(panel, false).name, "Display 80");
  EXPECT_EQ(monitor_info_of(panel, true).width_mm, 0u);
  EXPECT_EQ(monitor_info_of(panel, true).height_mm, 0u);
  EXPECT_EQ(monitor_info_of(panel, true).identity, "");
  EXPECT_EQ(monitor_info_of(panel, true).model_key, "model:BUILTINDISPLAY");

  DisplayEntry short_edid = entry(90, "DP-3", 0, 800, 600);
  short_edid.edid.assign(named.edid.begin(), named.edid.begin() + 100);
  EXPECT_EQ(monitor_info_of(short_edid, true).name, "Display 90");  // no name below 128 bytes
  EXPECT_EQ(monitor_info_of(short_edid, true).identity, "edid:DEL-1234-00000005");
}

// Displays listed by a stub, with in-memory monitors behind their buses.
struct StubbedDisplays {
  std::vector<DisplayEntry> entries = {
      entry(63, "HDMI-1", 0, 2560, 1440, 5),
      entry(64, "DP-1", 2560, 1920, 1080, 6),
      entry(65, "eDP-1", 4480, 1600, 900, 3),
      entry(0x80000101u, "", 6080, 0, 0),
  };
  std::map<int, FakeDdcMonitor> buses;  // by bus number
  std::vector<std::uint32_t> opened;
  RecordedWaits waits;

  LinuxDisplaysOptions options() {
    LinuxDisplaysOptions o;
    o.list = [this] { return entries; };
    o.open_ddc = [this](const DisplayEntry& e) -> std::unique_ptr<DdcTransport> {
      opened.push_back(e.id);
      if (!e.i2c_bus) return nullptr;
      struct Borrowed : DdcTransport {
        FakeDdcMonitor* m;
        explicit Borrowed(FakeDdcMonitor* m) : m(m) {}
        bool write(std::span<const std::uint8_t> b) override { return m->write(b); }
        std::vector<std::uint8_t> read(std::size_t n) override { return m->read(n); }
      };
      return std::make_unique<Borrowed>(&buses[*e.i2c_bus]);
    };
    o.sleep = waits.sleep();
    return o;
  }
  LinuxDisplays displays{options()};

  StubbedDisplays() {
    entries[0].edid = edid_named("Studio", 9);
    entries[2].builtin = true;
    buses[5];
    buses[6].bus_fails = true;  // DP-1 has a bus but no DDC/CI monitor on it
    buses[3];                   // a panel's bus: must stay untouched
  }
};

TEST(LinuxDisplays, ProbesExternalMonitorsOnce) {
  StubbedDisplays s;
  auto list = s.displays.monitors();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "Studio");
  EXPECT_TRUE(list[0].ddc);
  EXPECT_FALSE(list[1].ddc);
  EXPECT_EQ(list[2].name, "Built-in display");
  EXPECT_FALSE(list[2].ddc);
  EXPECT_EQ(list[3].id, "2147483905");
  EXPECT_FALSE(list[3].ddc);

  const auto waits = s.waits.waits_ms;
  EXPECT_EQ(s.displays.monitors(), list);
  // Answers are remembered: neither bus is opened again (a display without one is asked
  // again, which costs no bus traffic).
  EXPECT_EQ(std::count(s.opened.begin(), s.opened.end(), 63u), 1);
  EXPECT_EQ(std::count(s.opened.begin(), s.opened.end(), 64u), 1);
  EXPECT_EQ(s.waits.waits_ms, waits);
  EXPECT_EQ(s.buses[5].get_requests(), 1);

  s.entries[0].edid = edid_named("Other", 10);  // another monitor on the same port
  EXPECT_TRUE(s.displays.monitors()[0].ddc);
  EXPECT_EQ(s.buses[5].get_requests(), 2);
  EXPECT_EQ(s.buses[5].set_messages(), 0);  // listing only ever reads
}

TEST(LinuxDisplays, NeverTouchesAPanel) {
  StubbedDisplays s;
  s.displays.monitors();
  EXPECT_FALSE(s.displays.get_vcp("65", kVcpBrightness).has_value());
  EXPECT_FALSE(s.displays.set_vcp("65", kVcpBrightness, 10));
  EXPECT_EQ(std::count(s.opened.begin(), s.opened.end(), 65u), 0);
  EXPECT_TRUE(s.buses[3].written.empty());
  EXPECT_EQ(s.buses[3].reads, 0);
}

TEST(LinuxDisplays, VcpByMonitorId) {
  StubbedDisplays s;
  EXPECT_EQ(s.displays.get_vcp(" 63 ", kVcpInputSource), (VcpValue{0x0F, 0x12}));
  s.waits.waits_ms.clear();
  EXPECT_TRUE(s.displays.set_vcp("63", kVcpInputSource, 0x11));
  EXPECT_EQ(s.waits.waits_ms, std::vector<int>{50});
  EXPECT_EQ(s.buses[5].features[kVcpInputSource].current, 0x11);
  EXPECT_FALSE(s.displays.get_vcp("64", kVcpBrightness).has_value());  // silent bus

  s.opened.clear();
  s.waits.waits_ms.clear();
  for (const char* id : {"", "abc", "63x", "-63", "99", "4294967359", "2147483905"}) {
    EXPECT_FALSE(s.displays.get_vcp(id, kVcpBrightness).has_value()) << id;
    EXPECT_FALSE(s.displays.set_vcp(id, kVcpBrightness, 1)) << id;
  }
  EXPECT_EQ(s.opened, std::vector<std::uint32_t>(2, 0x80000101u));  // no bus: null route
  EXPECT_TRUE(s.waits.waits_ms.empty());
}

TEST(LinuxDisplays, InputsAndCables) {
  StubbedDisplays s;
  EXPECT_EQ(s.displays.monitor_inputs("63"), (std::vector<std::uint8_t>{0x0F, 0x11, 0x12}));
  EXPECT_EQ(s.buses[5].set_messages(), 0);
  EXPECT_TRUE(s.displays.monitor_inputs("64").empty());  // silent bus
  EXPECT_TRUE(s.displays.monitor_inputs("65").empty());  // panel
  EXPECT_TRUE(s.displays.monitor_inputs("nope").empty());
  EXPECT_TRUE(s.buses[3].written.empty());

  EXPECT_EQ(s.displays.cable_connected("63"), 2);
  EXPECT_EQ(s.displays.cable_connected("64"), 1);
  EXPECT_EQ(s.displays.cable_connected("65"), 0);
  EXPECT_EQ(s.displays.cable_connected("99"), 0);
  s.entries[0].connector = "DVI-D-1";  // the kernel's name wins over the output's
  EXPECT_EQ(s.displays.cable_connected("63"), 3);
}

TEST(LinuxDisplays, ScreensNeverProbe) {
  StubbedDisplays s;
  auto screens = s.displays.screens();
  ASSERT_EQ(screens.size(), 3u);  // the zero-size monitor is left out
  EXPECT_EQ(screens[2].name, "Display 65");
  for (const auto& m : screens) EXPECT_FALSE(m.ddc);
  EXPECT_TRUE(s.opened.empty());
}

// Xvfb: one output "screen", no EDID, no kernel connector.
TEST(LinuxDisplaysX, ListsTheScreen) {
  testing::Xvfb xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  LinuxDisplays displays(x_options(xvfb.display()));
  auto list = displays.monitors();
  ASSERT_EQ(list.size(), 1u);
  const MonitorInfo& m = list[0];
  EXPECT_EQ(std::tie(m.x, m.y, m.width, m.height), std::make_tuple(0, 0, 1920, 1080));
  EXPECT_GT(m.width_mm, 0u);
  EXPECT_GT(m.height_mm, 0u);
  EXPECT_EQ(m.name, "Display " + m.id);
  EXPECT_EQ(m.identity, "");
  EXPECT_FALSE(m.ddc);
  ASSERT_TRUE(parse_monitor_id(m.id).has_value());
  EXPECT_EQ(displays.screens(), list);
  EXPECT_FALSE(displays.get_vcp(m.id, kVcpBrightness).has_value());
}

TEST(LinuxDisplaysX, TwoMonitorLayout) {
  testing::Xvfb xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  testing::SplitScreen split(xvfb.display(), 960, 1080);
  ASSERT_TRUE(split.ok());
  const RROutput output = split.left_output();

  FakeDdcMonitor monitor;
  RecordedWaits waits;
  std::vector<std::string> opened;
  LinuxDisplaysOptions options = x_options(xvfb.display());
  options.open_ddc = [&](const DisplayEntry& e) -> std::unique_ptr<DdcTransport> {
    opened.push_back(e.output_name);
    if (e.output_name != "screen") return nullptr;
    return std::make_unique<FakeDdcMonitor>(monitor);
  };
  options.sleep = waits.sleep();
  LinuxDisplays displays(options);
  auto list = displays.monitors();
  ASSERT_EQ(list.size(), 2u);
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.x < b.x; });
  EXPECT_EQ(list[0].id, std::to_string(output));
  EXPECT_EQ(std::tie(list[0].x, list[0].width, list[0].height), std::make_tuple(0, 960, 1080));
  EXPECT_EQ(std::tie(list[1].x, list[1].width), std::make_tuple(960, 960));
  EXPECT_EQ(std::tie(list[1].width_mm, list[1].height_mm), std::make_tuple(254u, 286u));
  EXPECT_NE(list[0].id, list[1].id);
  EXPECT_TRUE(list[0].ddc);
  EXPECT_FALSE(list[1].ddc);
  EXPECT_EQ(displays.get_vcp(list[0].id, kVcpBrightness), (VcpValue{50, 100}));
}

// Changes the screens of an X server as a user's tools do, from a connection of its own.
class ScreenChanger {
 public:
  explicit ScreenChanger(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    root_ = DefaultRootWindow(display_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root_);
    if (res == nullptr) return;
    if (res->noutput >= 1) output_ = res->outputs[0];
    if (res->ncrtc >= 1) crtc_ = res->crtcs[0];
    XRRFreeScreenResources(res);
  }
  ScreenChanger(const ScreenChanger&) = delete;
  ScreenChanger& operator=(const ScreenChanger&) = delete;
  ~ScreenChanger() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool ok() const { return output_ != 0 && crtc_ != 0; }

  // A monitor of the user's at (x, 0), on the screen's output or on none.
  void set_monitor(const char* name, int x, int width, int height, bool on_output) {
    testing::set_monitor(display_, name, x, width, height, on_output ? output_ : 0);
    XSync(display_, False);
  }

  void delete_monitor(const char* name) {
    XRRDeleteMonitor(display_, root_, XInternAtom(display_, name, False));
    XSync(display_, False);
  }

  // Shows a new mode of `width` by `height` (smaller than the screen) on the output and shrinks
  // the screen to it, as `xrandr -s` does.
  void shrink(int width, int height) {
    std::string name = std::to_string(width) + "x" + std::to_string(height);
    XRRModeInfo* mode = XRRAllocModeInfo(name.c_str(), static_cast<int>(name.size()));
    mode->width = width, mode->height = height, mode->dotClock = 74250000;
    mode->hTotal = width + 370, mode->vTotal = height + 30;
    RRMode id = XRRCreateMode(display_, root_, mode);
    XRRFreeModeInfo(mode);
    XRRAddOutputMode(display_, output_, id);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root_);
    XRRSetCrtcConfig(display_, res, crtc_, CurrentTime, 0, 0, id, RR_Rotate_0, &output_, 1);
    XRRFreeScreenResources(res);
    XRRSetScreenSize(display_, root_, width, height, width / 4, height / 4);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  Window root_ = 0;
  RROutput output_ = 0;
  RRCrtc crtc_ = 0;
};

// The listings' clock, moved by hand.
struct ManualClock {
  SteadyTime now = std::chrono::steady_clock::now();
  std::function<SteadyTime()> reader() {
    return [this] { return now; };
  }
};

// Monitors set up by a user change without a word from the server: the listings check them
// every ten seconds.
constexpr auto kUserMonitorCheck = 10s;

using Rects = std::vector<std::tuple<std::int32_t, std::int32_t, std::int32_t>>;  // x, w, h

Rects rects_of(std::vector<MonitorInfo> list) {
  Rects out;
  for (const MonitorInfo& m : list) out.emplace_back(m.x, m.width, m.height);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LinuxDisplaysX, ListingAsksTheServerNothingWhileTheScreensStay) {
  testing::Xvfb xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  ManualClock clock;
  LinuxDisplaysOptions options = x_options(xvfb.display());
  options.now = clock.reader();
  LinuxDisplays displays(options);
  const auto first = displays.screens();
  ASSERT_EQ(first.size(), 1u);
  const unsigned long sent = displays.x_requests_sent();
  ASSERT_GT(sent, 0u);

  EXPECT_EQ(displays.screens(), first);
  EXPECT_EQ(displays.monitors(), first);
  EXPECT_EQ(displays.cable_connected(first[0].id), 0);
  EXPECT_FALSE(displays.get_vcp(first[0].id, kVcpBrightness).has_value());
  EXPECT_EQ(displays.x_requests_sent(), sent);

  // The check of the user's monitors is their list alone.
  clock.now += kUserMonitorCheck;
  EXPECT_EQ(displays.screens(), first);
  EXPECT_EQ(displays.x_requests_sent(), sent + 1);
  EXPECT_EQ(displays.screens(), first);
  EXPECT_EQ(displays.x_requests_sent(), sent + 1);
}

TEST(LinuxDisplaysX, ListingFollowsEveryChangeOfTheScreens) {
  testing::Xvfb xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  ScreenChanger changer(xvfb.display());
  ASSERT_TRUE(changer.ok());
  ManualClock clock;
  LinuxDisplaysOptions options = x_options(xvfb.display());
  options.now = clock.reader();
  LinuxDisplays displays(options);
  ASSERT_EQ(rects_of(displays.screens()), (Rects{{0, 1920, 1080}}));

  struct Change {
    const char* what;
    std::function<void()> make;
    bool announced;  // by the server: seen without the periodic check
    Rects want;
  };
  const Change changes[] = {
      {"nothing", [] {}, true, {{0, 1920, 1080}}},
      {"screen shrunk", [&] { changer.shrink(1280, 720); }, true, {{0, 1280, 720}}},
      {"user's monitors added",
       [&] {
         changer.set_monitor("LEFT", 0, 640, 720, true);
         changer.set_monitor("RIGHT", 640, 640, 720, false);
       },
       false,
       {{0, 640, 720}, {640, 640, 720}}},
      {"user's monitor moved",
       [&] {
         // This server refuses to replace a monitor in place; a user's tool ends up the same.
         changer.delete_monitor("RIGHT");
         changer.set_monitor("RIGHT", 700, 580, 700, false);
       },
       false,
       {{0, 640, 720}, {700, 580, 700}}},
      {"user's monitor deleted", [&] { changer.delete_monitor("RIGHT"); }, false, {{0, 640, 720}}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    if (change.announced) {
      // The server's announcement reaches the listings' connection a moment after the change.
      EXPECT_TRUE(testing::eventually([&] { return rects_of(displays.screens()) == change.want; }))
          << ::testing::PrintToString(rects_of(displays.screens()));
    } else {
      clock.now += kUserMonitorCheck;
      EXPECT_EQ(rects_of(displays.screens()), change.want);
    }
  }
}

TEST(LinuxDisplaysX, NoDisplayMeansNoMonitors) {
  testing::ScopedEnv no_display("DISPLAY", nullptr);
  LinuxDisplays displays;
  EXPECT_TRUE(displays.monitors().empty());
  EXPECT_TRUE(displays.screens().empty());
  EXPECT_FALSE(displays.get_vcp("1", kVcpBrightness).has_value());
  EXPECT_FALSE(displays.set_vcp("1", kVcpBrightness, 1));
}

TEST(LinuxDisplaysX, ServerGoneMeansNoMonitorsUntilItIsBack) {
  // Once this server is gone its display number must stay free: the displays try it again,
  // and another test's server there would answer for it.
  testing::Xvfb xvfb("1920x1080x24", testing::Xvfb::kRestartable);
  ASSERT_TRUE(xvfb.ok());
  ManualClock clock;
  LinuxDisplaysOptions options = x_options(xvfb.display());
  options.now = clock.reader();
  LinuxDisplays displays(options);
  EXPECT_EQ(displays.screens().size(), 1u);
  xvfb.kill();
  EXPECT_TRUE(displays.monitors().empty());
  EXPECT_TRUE(displays.screens().empty());

  // The server back is read afresh: nothing is kept from the one lost.
  ASSERT_TRUE(xvfb.start_again());
  testing::SplitScreen split(xvfb.display(), 960, 1080);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(displays.screens().size(), 2u);
}

}  // namespace
}  // namespace veldrune
