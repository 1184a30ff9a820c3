// The X server going away under the desktop layer: nothing ends the process, the loss is told
// once, and every part finds the display again once it is back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/log_lines.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/linux/clipboard.hpp"
#include "daemon/linux/displays.hpp"
#include "daemon/linux/input_capture.hpp"
#include "daemon/linux/input_injection.hpp"
#include "daemon/linux/testing/x_test_client.hpp"
#include "daemon/linux/testing/xvfb.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr unsigned kKeyA = 38;  // X key code of A
constexpr std::string_view kLossLine = "Lost the connection to the X display";

using veldrune::testing::occurrences;

class LogFile {
 public:
  LogFile() { set_log_file(dir_.path() / "agent.log"); }
  ~LogFile() { set_log_file(std::nullopt); }
  std::string text() const {
    std::ifstream in(dir_.path() / "agent.log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  testing::TempDir dir_;
};

TEST(LostDisplay, EveryPartSurvivesTellsItOnceAndFindsTheDisplayAgain) {
  testing::Xvfb xvfb("1920x1080x24", testing::Xvfb::kRestartable);
  ASSERT_TRUE(xvfb.ok());
  LogFile log;
  std::atomic<int> keys{0};
  auto on_event = std::make_shared<std::function<void(const CaptureEvent&)>>(
      [&](const CaptureEvent& e) { keys += e.kind == CaptureEvent::kInput && e.input.vk == 0x41; });

  LinuxInputCapture capture(xvfb.display());
  LinuxInputInjection injection(xvfb.display());
  LinuxDisplaysOptions options;
  options.x_display = xvfb.display();
  LinuxDisplays displays(options);
  LinuxClipboard clipboard(xvfb.display());
  ASSERT_TRUE(capture.start_capture(on_event).has_value());
  ASSERT_TRUE(injection.pointer_position().has_value());
  ASSERT_FALSE(displays.monitors().empty());
  ASSERT_TRUE(clipboard.set_text("before"));

  xvfb.kill();
  // Capture watches its connections and finds out by itself; the others on their next use.
  EXPECT_TRUE(eventually([&] { return occurrences(log.text(), kLossLine) == 1u; })) << log.text();
  EXPECT_EQ(injection.pointer_position(), (std::optional<std::pair<std::int32_t, std::int32_t>>{
                                              {0, 0}}));  // the origin without a display
  EXPECT_TRUE(displays.monitors().empty());
  EXPECT_FALSE(clipboard.get_text().has_value());
  injection.release_all();
  capture.set_suppress(true);
  capture.set_suppress(false);

  ASSERT_TRUE(xvfb.start_again());
  ASSERT_TRUE(capture.start_capture(on_event).has_value());
  {
    testing::Person person(xvfb.display());
    ASSERT_TRUE(person.ok());
    person.tap(kKeyA);
    EXPECT_TRUE(eventually([&] { return keys.load() > 0; }));
  }
  EXPECT_TRUE(eventually([&] { return injection.pointer_position().has_value(); }));
  EXPECT_FALSE(displays.monitors().empty());
  EXPECT_EQ(occurrences(log.text(), kLossLine), 1u) << log.text();

  // A second loss is a new one; stopping and closing after it is quiet.
  xvfb.kill();
  EXPECT_TRUE(eventually([&] { return occurrences(log.text(), kLossLine) == 2u; })) << log.text();
  capture.stop_capture();
}

}  // namespace
}  // namespace veldrune
