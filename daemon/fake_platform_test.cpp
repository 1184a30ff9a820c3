#include "daemon/fake_platform.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/platform/proxies.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

// Generous: only a broken platform ever waits this long.
constexpr auto kPatience = 10s;

// Collects capture events and lets the test wait for a number of them.
class Recorder {
 public:
  CaptureCallback callback() {
    return std::make_shared<CaptureCallback::element_type>([this](const CaptureEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    });
  }
  std::vector<CaptureEvent> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<CaptureEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CaptureEvent> events_;
};

void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// Points the engine log at a temporary file for one test and reads its messages back.
class LogCapture {
 public:
  LogCapture() { set_log_file(dir_ / "agent.log"); }
  ~LogCapture() { set_log_file(std::nullopt); }

  // Messages without the time stamp, only those of the test platform.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    std::string text = read_file(dir_ / "agent.log").value_or("");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      std::size_t at = line.find("] ");
      if (at != std::string::npos && line.compare(at + 2, 15, "[FakePlatform] ") == 0) {
        out.push_back(line.substr(at + 2));
      }
    }
    return out;
  }
  bool wait_for(const std::string& message) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& m : messages()) {
        if (m == message) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  TempDir dir_;
};

// ---- Screens ----

TEST(FakeScreens, ScreenListGrammar) {
  struct Case {
    std::optional<std::string> text;
    std::vector<FakeScreen> expected;
  };
  const FakeScreen fake1{"FAKE1", 0, 0, 1920, 1080, 527, 296, 100};
  const std::vector<Case> cases = {
      {std::nullopt, {fake1}},
      {"", {fake1}},
      {"A:0,0,800,600", {{"A", 0, 0, 800, 600, 0, 0, 100}}},
      {"A:0,0,800,600,300", {{"A", 0, 0, 800, 600, 0, 0, 100}}},
      {"A:0,0,800,600,300,200", {{"A", 0, 0, 800, 600, 300, 200, 100}}},
      {"A:0,0,800,600,-3,200,-150,9,9", {{"A", 0, 0, 800, 600, 0, 200, 0}}},
      {"A:0,0,800", {fake1}},
      {" Left side : -1920 , 0,x, 1920,, 1080 ; ;NoColon;B:1920,0,1280,1024,,,,150",
       {{"Left side", -1920, 0, 1920, 1080, 0, 0, 100},
        {"B", 1920, 0, 1280, 1024, 0, 0, 100}}},  // 150 is the fifth number
      {"A:0,0,99999999999,600,700", {{"A", 0, 0, 600, 700, 0, 0, 100}}},
      {"A:1.5,0,800,600", {fake1}},
      {"a:b:0,0,10,10", {fake1}},
      {":0,0,10,10", {{"", 0, 0, 10, 10, 0, 0, 100}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_fake_screens(c.text), c.expected) << c.text.value_or("(unset)");
  }
}

TEST(FakeDisplays, MonitorsDescribeTheScreensAndTheFakeMonitor) {
  ScopedEnv screens("VELDRUNE_TEST_SCREENS", "MAIN:0,0,1920,1080,527,296,200;SIDE:1920,0,0,1024");
  ScopedEnv identity("VELDRUNE_TEST_MONITOR", "edid:DEL-4242");
  FakePlatform fake;
  auto monitors = fake.monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0], (MonitorInfo{.id = "MAIN",
                                      .name = "Fake Monitor",
                                      .identity = "edid:DEL-4242",
                                      .model_key = "model:FAKEMONITOR",
                                      .width = 1920,
                                      .height = 1080,
                                      .width_mm = 527,
                                      .height_mm = 296,
                                      .scale_percent = 200,
                                      .ddc = true}));
  EXPECT_EQ(monitors[1].name, "Fake Screen 2");
  EXPECT_EQ(monitors[1].identity, "");
  EXPECT_EQ(monitors[1].model_key, "model:FAKEMONITOR");
  EXPECT_FALSE(monitors[1].ddc);
  EXPECT_EQ(fake.screens().size(), 1u) << "a screen 0 pixels wide is no screen";
  EXPECT_EQ(fake.pointer_position(), std::make_pair(960, 540));
  EXPECT_EQ(fake.cable_connected("MAIN"), 0);
}

// ---- DDC/CI ----

TEST(FakeDisplays, VcpTableOfTheFakeMonitor) {
  LogCapture log;
  ScopedEnv input("VELDRUNE_TEST_INPUT", nullptr);
  ScopedEnv readonly("VELDRUNE_TEST_DDC_READONLY", nullptr);
  FakePlatform fake;
  EXPECT_EQ(fake.get_vcp("FAKE1", 0x60), (VcpValue{15, 255}));
  EXPECT_EQ(fake.get_vcp("", 0x10), (VcpValue{50, 100}));
  EXPECT_EQ(fake.get_vcp("FAKE2", 0x60), std::nullopt);
  EXPECT_EQ(fake.get_vcp("fake1", 0x60), std::nullopt);
  EXPECT_EQ(fake.get_vcp("", 0x12), std::nullopt);

  EXPECT_TRUE(fake.set_vcp("", 0x60, 17));
  EXPECT_EQ(fake.get_vcp("FAKE1", 0x60), (VcpValue{17, 255}));
  EXPECT_TRUE(fake.set_vcp("FAKE1", 0x10, 80));
  EXPECT_EQ(fake.get_vcp("", 0x10), (VcpValue{80, 100})) << "the maximum stays";
  EXPECT_TRUE(fake.set_vcp("", 0xD6, 4));
  EXPECT_EQ(fake.get_vcp("", 0xD6), (VcpValue{4, 255}));
  EXPECT_FALSE(fake.set_vcp("OTHER", 0x60, 3));
  EXPECT_EQ(fake.get_vcp("", 0x60), (VcpValue{17, 255}));

  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[FakePlatform] set_vcp FAKE1 0x60 = 17",
                                                      "[FakePlatform] set_vcp FAKE1 0x10 = 80",
                                                      "[FakePlatform] set_vcp FAKE1 0xD6 = 4"}));
}

TEST(FakeDisplays, InputSourceFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint16_t expected;
  };
  for (auto c : {Case{"7", 7}, Case{"0", 0}, Case{"255", 255}, Case{"256", 15}, Case{"-1", 15},
                 Case{"abc", 15}, Case{" 7", 15}, Case{"", 15}}) {
    ScopedEnv input("VELDRUNE_TEST_INPUT", c.value);
    FakePlatform fake;
    EXPECT_EQ(fake.get_vcp("", 0x60), (VcpValue{c.expected, 255})) << '"' << c.value << '"';
  }
}

TEST(FakeDisplays, ReadOnlyBrightness) {
  ScopedEnv readonly("VELDRUNE_TEST_DDC_READONLY", "1");
  FakePlatform fake;
  EXPECT_FALSE(fake.set_vcp("", 0x10, 90));
  EXPECT_EQ(fake.get_vcp("", 0x10), (VcpValue{50, 100}));
  EXPECT_TRUE(fake.set_vcp("", 0x60, 17));
  {
    ScopedEnv other("VELDRUNE_TEST_DDC_READONLY", "true");
    EXPECT_TRUE(fake.set_vcp("", 0x10, 90)) << "only exactly \"1\" makes it read-only";
  }
}

TEST(FakeDisplays, MonitorInputsFromTheEnvironment) {
  FakePlatform fake;
  {
    ScopedEnv inputs("VELDRUNE_TEST_INPUTS", nullptr);
    EXPECT_TRUE(fake.monitor_inputs("FAKE1").empty());
  }
  ScopedEnv inputs("VELDRUNE_TEST_INPUTS", " 15, 17,x,,300,-1, 3 ");
  EXPECT_EQ(fake.monitor_inputs("anything"), (std::vector<std::uint8_t>{15, 17, 3}));
}

// ---- Injection and the fake pointer ----

TEST(FakeInjection, RelativeMovesStayOnTheScreens) {
  LogCapture log;
  ScopedEnv screens("VELDRUNE_TEST_SCREENS", "L:0,0,1920,1080;R:1920,0,1280,1024");
  FakePlatform fake;
  fake.inject({.type = InputEvent::kMoveRelative, .dx = 5000, .dy = 0});
  EXPECT_EQ(fake.pointer_position(), std::make_pair(1919, 540)) << "clamped into the first screen";

  fake.inject({.type = InputEvent::kMoveRelative, .dx = 100, .dy = 0});
  EXPECT_EQ(fake.pointer_position(), std::make_pair(2019, 540)) << "onto the second screen";
  fake.inject({.type = InputEvent::kMoveRelative, .dx = 0, .dy = 600});
  EXPECT_EQ(fake.pointer_position(), std::make_pair(2019, 1023));

  EXPECT_TRUE(fake.place_pointer(-50, 5000));
  fake.inject({.type = InputEvent::kMoveRelative, .dx = 10, .dy = 10});
  EXPECT_EQ(fake.pointer_position(), std::make_pair(-50, 5000)) << "off every screen: stays";
  fake.inject({.type = InputEvent::kMoveRelative, .dx = 3000, .dy = -4600});
  EXPECT_EQ(fake.pointer_position(), std::make_pair(2950, 400)) << "but may jump onto one";

  fake.place_pointer(2'147'483'000, 10);
  fake.inject({.type = InputEvent::kMoveRelative, .dx = 2'000'000'000, .dy = 0});
  EXPECT_EQ(fake.pointer_position(), std::make_pair(2'147'483'000, 10)) << "no wrap-around";

  fake.inject({.type = InputEvent::kKeyDown, .vk = 0x41});
  fake.inject({.type = InputEvent::kButtonUp, .button = 2});
  fake.release_all();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[FakePlatform] inject type=1 vk=0 dx=5000 dy=0 button=0",
                                "[FakePlatform] inject type=1 vk=0 dx=100 dy=0 button=0",
                                "[FakePlatform] inject type=1 vk=0 dx=0 dy=600 button=0",
                                "[FakePlatform] pointer at -50 5000",
                                "[FakePlatform] inject type=1 vk=0 dx=10 dy=10 button=0",
                                "[FakePlatform] inject type=1 vk=0 dx=3000 dy=-4600 button=0",
                                "[FakePlatform] pointer at 2147483000 10",
                                "[FakePlatform] inject type=1 vk=0 dx=2000000000 dy=0 button=0",
                                "[FakePlatform] inject type=6 vk=65 dx=0 dy=0 button=0",
                                "[FakePlatform] inject type=4 vk=0 dx=0 dy=0 button=2",
                                "[FakePlatform] release_all",
                            }));
}

// ---- Capture script ----

class FakeCaptureTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path script_ = dir_ / "capture.txt";
  ScopedEnv screens_{"VELDRUNE_TEST_SCREENS", "MAIN:0,0,1920,1080;SIDE:1920,0,1280,1024"};
  ScopedEnv script_env_{"VELDRUNE_TEST_CAPTURE_FILE", script_.c_str()};
};

TEST_F(FakeCaptureTest, ScriptLinesBecomeEvents) {
  LogCapture log;
  append(script_,
         "key 65\n"
         "keydown 16\n"
         "keyup 16\n"
         "button down 1\n"
         "button up 1\n"
         "button 2\n"
         "button\n"
         "move 10 -5\n"
         "hotkey 3\n"
         "pointer 2000 100\n"
         "edge 2\n"
         "edge 0 -5 7\n"
         "jump 1\n"
         "\n"
         "key 70000\n"
         "move x 4\n"
         "hotkey 99\n");
  Recorder recorder;  // outlives the platform and its replay thread
  FakePlatform fake;
  ASSERT_TRUE(fake.start_capture(recorder.callback()));
  auto events = recorder.wait_for(16);
  fake.stop_capture();
  ASSERT_EQ(events.size(), 16u);

  auto input = [](std::uint32_t seq, std::uint8_t type) {
    return InputEvent{.seq = seq, .type = type};
  };
  auto expect_input = [&](std::size_t i, InputEvent expected) {
    EXPECT_EQ(events[i].kind, CaptureEvent::kInput) << i;
    EXPECT_EQ(events[i].input, expected) << i;
  };
  auto key_event = [&](std::uint32_t seq, std::uint8_t type, std::uint16_t vk) {
    auto e = input(seq, type);
    e.vk = vk;
    return e;
  };
  auto button_event = [&](std::uint32_t seq, std::uint8_t type, std::uint32_t button) {
    auto e = input(seq, type);
    e.button = button;
    return e;
  };
  auto move_event = [&](std::uint32_t seq, std::int32_t dx, std::int32_t dy) {
    auto e = input(seq, InputEvent::kMoveRelative);
    e.dx = dx, e.dy = dy;
    return e;
  };
  expect_input(0, key_event(1, InputEvent::kKeyDown, 65));
  expect_input(1, key_event(2, InputEvent::kKeyUp, 65));
  expect_input(2, key_event(3, InputEvent::kKeyDown, 16));
  expect_input(3, key_event(4, InputEvent::kKeyUp, 16));
  expect_input(4, button_event(5, InputEvent::kButtonDown, 1));
  expect_input(5, button_event(6, InputEvent::kButtonUp, 1));
  expect_input(6, button_event(7, InputEvent::kButtonUp, 0));
  expect_input(7, button_event(8, InputEvent::kButtonUp, 0));
  expect_input(8, move_event(9, 10, -5));
  EXPECT_EQ(events[9].kind, CaptureEvent::kShortcut);
  EXPECT_EQ(events[9].index, 3u);

  EXPECT_EQ(events[10].kind, CaptureEvent::kEdgeHit);
  EXPECT_EQ(events[10].side, CaptureEvent::kRight);
  EXPECT_EQ(std::make_pair(events[10].x, events[10].y), std::make_pair(2000, 100));
  EXPECT_EQ(events[10].screen, "SIDE");
  EXPECT_EQ(events[11].kind, CaptureEvent::kEdgeHit);
  EXPECT_EQ(std::make_pair(events[11].x, events[11].y), std::make_pair(-5, 7));
  EXPECT_EQ(events[11].screen, "") << "a pointer off every screen names none";

  expect_input(12, key_event(10, InputEvent::kKeyDown, 0));  // out of range counts as 0
  expect_input(13, key_event(11, InputEvent::kKeyUp, 0));
  expect_input(14, move_event(12, 0, 4));
  EXPECT_EQ(events[15].index, 99u);

  auto messages = log.messages();
  EXPECT_NE(
      std::find(messages.begin(), messages.end(), "[FakePlatform] unknown capture line: jump 1"),
      messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[FakePlatform] unknown capture line: "),
            messages.end());
}

TEST_F(FakeCaptureTest, SuppressedMovesLeaveThePointerAndEdgesAreSilent) {
  append(script_, "move 100 0\nedge 2\nhotkey 1\n");
  Recorder recorder;
  FakePlatform fake;
  fake.set_suppress(true);
  fake.start_capture(recorder.callback());
  auto events = recorder.wait_for(2);
  fake.stop_capture();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].input.dx, 100);
  EXPECT_EQ(events[1].kind, CaptureEvent::kShortcut);
  EXPECT_EQ(fake.pointer_position(), std::make_pair(960, 540));
}

TEST_F(FakeCaptureTest, MoveFromTheCentreClampsButReportsTheFullDistance) {
  ScopedEnv one_screen("VELDRUNE_TEST_SCREENS", "ONLY:0,0,1920,1080");
  append(script_, "move 5000 0\n");
  Recorder recorder;
  FakePlatform fake;
  fake.start_capture(recorder.callback());
  auto events = recorder.wait_for(1);
  fake.stop_capture();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].input.dx, 5000);
  EXPECT_EQ(fake.pointer_position(), std::make_pair(1919, 540));
}

TEST_F(FakeCaptureTest, AppendedLinesRunOnceAndAShrunkScriptRunsNothing) {
  Recorder recorder;
  FakePlatform fake;
  fake.start_capture(recorder.callback());  // the script does not exist yet
  append(script_, "hotkey 1\nhotkey 2\n");
  recorder.wait_for(2);
  append(script_, "hotkey 3\n");
  recorder.wait_for(3);

  ASSERT_TRUE(write_file_atomic(script_, "hotkey 9\n"));  // fewer lines: all already handled
  ASSERT_TRUE(write_file_atomic(script_, "hotkey 9\nhotkey 9\nhotkey 9\nhotkey 4\n"));
  auto events = recorder.wait_for(4);
  fake.stop_capture();
  std::vector<std::uint64_t> indexes;
  for (const auto& e : events) indexes.push_back(e.index);
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(FakeCaptureTest, RestartReplaysFromTheFirstLineWithOneThread) {
  LogCapture log;
  append(script_, "hotkey 1\n");
  Recorder first, second;
  FakePlatform fake;
  fake.start_capture(first.callback());
  ASSERT_EQ(first.wait_for(1).size(), 1u);
  fake.stop_capture();
  append(script_, "hotkey 2\n");  // arrives while stopped: no callback may see it yet

  fake.start_capture(second.callback());
  second.wait_for(2);
  append(script_, "hotkey 3\n");
  auto events = second.wait_for(3);
  fake.stop_capture();
  std::vector<std::uint64_t> indexes;
  for (const auto& e : events) indexes.push_back(e.index);
  EXPECT_EQ(indexes, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(first.events().size(), 1u);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "[FakePlatform] capture started", "[FakePlatform] capture stopped",
                "[FakePlatform] capture started", "[FakePlatform] capture stopped"}));
}

TEST_F(FakeCaptureTest, SecondStartOnlyReplacesTheCallback) {
  LogCapture log;
  Recorder first, second;
  FakePlatform fake;
  fake.start_capture(first.callback());
  fake.start_capture(second.callback());
  append(script_, "hotkey 5\n");
  ASSERT_EQ(second.wait_for(1).size(), 1u);
  append(script_, "hotkey 6\n");
  ASSERT_EQ(second.wait_for(2).size(), 2u);
  fake.stop_capture();
  EXPECT_TRUE(first.events().empty());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[FakePlatform] capture started",
                                                      "[FakePlatform] capture stopped"}));
}

TEST_F(FakeCaptureTest, StopFromInsideTheCallbackEndsTheReplay) {
  append(script_, "hotkey 1\nhotkey 2\n");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> seen;
  FakePlatform fake;
  auto callback = std::make_shared<CaptureCallback::element_type>([&](const CaptureEvent& e) {
    fake.stop_capture();
    std::lock_guard lock(mutex);
    seen.push_back(e.index);
    changed.notify_all();
  });
  fake.start_capture(callback);
  std::unique_lock lock(mutex);
  changed.wait_for(lock, kPatience, [&] { return !seen.empty(); });
  EXPECT_EQ(seen, std::vector<std::uint64_t>{1});
}

// ---- Pointer hiding through capture ----

TEST_F(FakeCaptureTest, PointerHidingIsLoggedOnlyWhenItChanges) {
  LogCapture log;
  Recorder recorder;
  FakePlatform fake;
  fake.set_hide_pointer(true);
  fake.set_suppress(true);
  fake.set_suppress(true);
  fake.hide_pointer_until_moved(true);
  fake.set_suppress(false);
  fake.hide_pointer_until_moved(true);
  fake.start_capture(recorder.callback());  // resets: shows the pointer again
  fake.hide_pointer_until_moved(true);
  append(script_, "move 1 1\nmove 1 1\n");
  recorder.wait_for(2);
  fake.stop_capture();
  fake.set_hotkeys({"ctrl+alt+S", "shift+mouse4"});
  fake.set_hotkeys({});
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[FakePlatform] suppress true",
                                "[FakePlatform] pointer hidden",
                                "[FakePlatform] suppress true",
                                "[FakePlatform] suppress false",
                                "[FakePlatform] pointer shown",
                                "[FakePlatform] pointer hidden",
                                "[FakePlatform] capture started",
                                "[FakePlatform] pointer shown",
                                "[FakePlatform] pointer hidden",
                                "[FakePlatform] pointer shown",
                                "[FakePlatform] capture stopped",
                                "[FakePlatform] hotkeys [ctrl+alt+S, shift+mouse4]",
                                "[FakePlatform] hotkeys []",
                            }));
}

// ---- Clipboard and start at login ----

TEST(FakeClipboard, TextImagesAndLoginFlag) {
  LogCapture log;
  TempDir dir;
  FakePlatform fake;
  EXPECT_EQ(fake.get_text(), std::nullopt);
  EXPECT_TRUE(fake.set_text("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_EQ(fake.get_text(), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_TRUE(fake.set_rich_text("plain", "<b>plain</b>"));
  EXPECT_EQ(fake.get_text(), "plain");
  EXPECT_EQ(fake.get_html(), std::nullopt);

  EXPECT_TRUE(fake.set_image(std::string("\x89PNG\xFF", 5)));
  {
    ScopedEnv unset("VELDRUNE_TEST_CLIP_IMAGE", nullptr);
    EXPECT_EQ(fake.get_image(), std::nullopt);
  }
  {
    ScopedEnv missing("VELDRUNE_TEST_CLIP_IMAGE", (dir / "missing.png").c_str());
    EXPECT_EQ(fake.get_image(), std::nullopt);
  }
  ASSERT_TRUE(write_file_atomic(dir / "empty.png", ""));
  {
    ScopedEnv empty("VELDRUNE_TEST_CLIP_IMAGE", (dir / "empty.png").c_str());
    EXPECT_EQ(fake.get_image(), std::nullopt);
  }
  ASSERT_TRUE(write_file_atomic(dir / "image.png", std::string("\x89PNG\0x", 6)));
  {
    ScopedEnv image("VELDRUNE_TEST_CLIP_IMAGE", (dir / "image.png").c_str());
    EXPECT_EQ(fake.get_image(), std::string("\x89PNG\0x", 6));
  }

  EXPECT_FALSE(fake.is_enabled());
  EXPECT_TRUE(fake.set_enabled(true));
  EXPECT_TRUE(fake.is_enabled());
  EXPECT_TRUE(fake.set_enabled(false));
  EXPECT_FALSE(fake.is_enabled());

  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "[FakePlatform] clipboard set (7 chars)",
                                "[FakePlatform] clipboard set (5 chars)",
                                "[FakePlatform] clipboard image set (5 bytes, sum 621)",
                                "[FakePlatform] start at login true",
                                "[FakePlatform] start at login false",
                            }));
}

TEST(FakeClipboard, CopiedFilesFromTheEnvironment) {
  FakePlatform fake;
  struct Case {
    const char* value;
    std::optional<std::vector<std::string>> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"\n  \n\t\n", std::nullopt},
      {"/tmp/a b.txt\n\n /tmp/c \r\n/tmp/d",
       std::vector<std::string>{"/tmp/a b.txt", " /tmp/c ", "/tmp/d"}},
  };
  for (const auto& c : cases) {
    ScopedEnv files("VELDRUNE_TEST_CLIP_FILES", c.value);
    EXPECT_EQ(fake.get_files(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(FakeClipboard, DrivenFromOutsideByFiles) {
  LogCapture log;
  TempDir dir;
  ScopedEnv text_source("VELDRUNE_TEST_CLIP_TEXT", (dir / "copy.txt").c_str());
  ScopedEnv html_source("VELDRUNE_TEST_CLIP_HTML", (dir / "copy.html").c_str());
  ScopedEnv out("VELDRUNE_TEST_CLIP_OUT", (dir / "out").c_str());
  ScopedEnv list("VELDRUNE_TEST_CLIP_FILES_FROM", (dir / "files.txt").c_str());
  FakePlatform fake;
  EXPECT_EQ(fake.get_text(), std::nullopt);

  // A copy is taken when the file changes, with its formatting; received text replaces it
  // until the next copy.
  ASSERT_TRUE(write_file_atomic(dir / "copy.html", "<b>one</b>"));
  ASSERT_TRUE(write_file_atomic(dir / "copy.txt", "one"));
  EXPECT_EQ(fake.get_text(), "one");
  EXPECT_EQ(fake.get_html(), "<b>one</b>");
  EXPECT_TRUE(fake.set_rich_text("from afar", "<i>from afar</i>"));
  EXPECT_EQ(fake.get_text(), "from afar");
  EXPECT_EQ(read_file(dir / "out" / "text"), "from afar");
  EXPECT_EQ(read_file(dir / "out" / "html"), "<i>from afar</i>");
  EXPECT_TRUE(fake.set_text("plain"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "html"));
  std::filesystem::remove(dir / "copy.html");
  ASSERT_TRUE(write_file_atomic(dir / "copy.txt", "two"));
  EXPECT_EQ(fake.get_text(), "two");
  EXPECT_EQ(fake.get_html(), std::nullopt);
  std::filesystem::remove(dir / "copy.txt");
  EXPECT_EQ(fake.get_text(), std::nullopt);

  EXPECT_TRUE(fake.set_text("before the image"));
  EXPECT_TRUE(fake.set_image("PNG"));
  EXPECT_EQ(read_file(dir / "out" / "image.png"), "PNG");
  EXPECT_EQ(fake.get_text(), std::nullopt);
  EXPECT_EQ(fake.get_files(), std::nullopt);
  ASSERT_TRUE(write_file_atomic(dir / "files.txt", "/a\n\n/b c\n"));
  EXPECT_EQ(fake.get_files(), (std::vector<std::string>{"/a", "/b c"}));
  // One content at a time: what arrives hides the copied files, a new copy brings them back
  // in place of the text, and an offer takes their place again.
  EXPECT_TRUE(fake.set_text("arrived"));
  EXPECT_EQ(fake.get_files(), std::nullopt);
  ASSERT_TRUE(write_file_atomic(dir / "files.txt", "/c\n"));
  EXPECT_EQ(fake.get_files(), (std::vector<std::string>{"/c"}));
  EXPECT_EQ(fake.get_text(), std::nullopt);
  EXPECT_TRUE(fake.offer_files(FileOffer{.items = {{"x"}}}, nullptr));
  EXPECT_EQ(fake.get_files(), std::nullopt);
  EXPECT_EQ(log.messages()[0], "[FakePlatform] clipboard copied (3 chars with formatting)");
}

// The count moves exactly when what the clipboard holds changed, whoever changed it, so that
// a watcher can skip the clipboard while the count stands still.
TEST(FakeClipboard, CountsEveryChangeOfContentAndNothingElse) {
  TempDir dir;
  ScopedEnv text_source("VELDRUNE_TEST_CLIP_TEXT", (dir / "copy.txt").c_str());
  ScopedEnv image_source("VELDRUNE_TEST_CLIP_IMAGE", (dir / "copy.png").c_str());
  ScopedEnv list("VELDRUNE_TEST_CLIP_FILES_FROM", (dir / "files.txt").c_str());
  FakePlatform fake;
  auto write = [&](const char* name, const char* bytes) {
    return
        [&dir, name, bytes](FakePlatform&) { ASSERT_TRUE(write_file_atomic(dir / name, bytes)); };
  };
  auto remove = [&](const char* name) {
    return [&dir, name](FakePlatform&) { std::filesystem::remove(dir / name); };
  };
  struct Step {
    const char* what;
    std::function<void(FakePlatform&)> act;
    bool changes;
  };
  const Step steps[] = {
      {"nothing", [](FakePlatform&) {}, false},
      {"a copy", write("copy.txt", "one"), true},
      {"the same bytes written again", write("copy.txt", "one"), false},
      {"text read", [](FakePlatform& f) { (void)f.get_text(); }, false},
      {"text put", [](FakePlatform& f) { f.set_text("from afar"); }, true},
      {"formatted text put", [](FakePlatform& f) { f.set_rich_text("a", "<b>a</b>"); }, true},
      {"an image put", [](FakePlatform& f) { f.set_image("PNG"); }, true},
      {"files offered", [](FakePlatform& f) { f.offer_files(FileOffer{.items = {{"x"}}}, {}); },
       true},
      {"files copied", write("files.txt", "/a\n"), true},
      {"the copy removed", remove("copy.txt"), true},
      {"an image copied", write("copy.png", "PNG1"), true},
      {"the image changed", write("copy.png", "PNG2"), true},
      {"the image read", [](FakePlatform& f) { (void)f.get_image(); }, false},
      {"the image removed", remove("copy.png"), true},
  };
  auto count = fake.change_count();
  ASSERT_TRUE(count);
  for (const Step& step : steps) {
    step.act(fake);
    auto next = fake.change_count();
    ASSERT_TRUE(next) << step.what;
    EXPECT_EQ(*next != *count, step.changes) << step.what;
    EXPECT_EQ(fake.change_count(), next) << step.what << ": a second look counted again";
    count = next;
  }
}

TEST(FakeClipboard, OfferedFilesArePastedAtOnceOnlyWhenAsked) {
  LogCapture log;
  FakePlatform fake;
  FileOffer one{.items = {{"report.pdf"}}, .file_count = 1, .total_bytes = 10};
  FileOffer two{.items = {{"a"}, {"photos", true}}, .file_count = 12, .total_bytes = 4096};
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto paste_ok = [calls]() -> std::expected<std::vector<std::string>, std::string> {
    ++*calls;
    return std::vector<std::string>{"/p/a", "/p/photos"};
  };
  auto paste_fails = [calls]() -> std::expected<std::vector<std::string>, std::string> {
    ++*calls;
    return std::unexpected(std::string("peer went away"));
  };
  {
    ScopedEnv autopaste("VELDRUNE_TEST_AUTOPASTE", "yes");
    EXPECT_TRUE(fake.offer_files(one, paste_ok));
  }
  ScopedEnv autopaste("VELDRUNE_TEST_AUTOPASTE", "1");
  EXPECT_TRUE(fake.offer_files(two, paste_ok));
  ASSERT_TRUE(log.wait_for("[FakePlatform] pasted: /p/a | /p/photos"));
  {
    // A count pastes that many times, one after another.
    ScopedEnv twice("VELDRUNE_TEST_AUTOPASTE", "2");
    EXPECT_TRUE(fake.offer_files(two, paste_ok));
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (calls->load() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(calls->load(), 3);
  }
  EXPECT_TRUE(fake.offer_files(one, paste_fails));
  ASSERT_TRUE(log.wait_for("[FakePlatform] paste failed: peer went away"));
  EXPECT_EQ(calls->load(), 4);

  auto messages = log.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "[FakePlatform] clipboard files offered: report.pdf (1 files, 10 bytes)");
  EXPECT_EQ(messages[1], "[FakePlatform] clipboard files offered: 2 items (12 files, 4096 bytes)");
}

TEST(MakeFakePlatform, OneFakeBehindEveryInterfaceAndNoAudio) {
  Platform platform = make_fake_platform();
  ASSERT_TRUE(platform.displays && platform.capture && platform.injection && platform.clipboard &&
              platform.start_at_login);
  EXPECT_EQ(platform.audio, nullptr);
  platform.clipboard->set_text("shared");
  EXPECT_EQ(dynamic_cast<FakePlatform*>(platform.displays.get())->get_text(), "shared");
  platform.injection->place_pointer(3, 4);
  EXPECT_EQ(dynamic_cast<FakePlatform*>(platform.capture.get())->pointer_position(),
            std::make_pair(3, 4));

  AudioProxy audio(std::make_shared<PlatformSlot<AudioDevice>>(platform.audio));
  auto started = audio.start_sound_capture(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no audio on this computer");
}

}  // namespace
}  // namespace veldrune
