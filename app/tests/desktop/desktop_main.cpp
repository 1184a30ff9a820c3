// The application's tests that need a desktop with two screens side by side. Built twice:
// - with VELDRUNE_TEST_XVFB: on a private Xvfb server, through Qt's X11 platform, for what
//   only a real X server shows (focus, stacking, clicks going through a window, where the
//   server puts a window); its 3840 x 1080 screen is two XRandR monitors of 1920 x 1080;
// - without it: on Qt's offscreen platform, 1920 x 1080 at (0, 0) and 1280 x 1024 at
//   (1920, 0).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryFile>
#include <cstdio>
#include <cstdlib>

#ifdef VELDRUNE_TEST_XVFB
#include "daemon/linux/testing/split_screen.hpp"
#include "daemon/linux/testing/xvfb.hpp"
#endif

int main(int argc, char** argv) {
#ifdef VELDRUNE_TEST_XVFB
  veldrune::testing::Xvfb xvfb("3840x1080x24");
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start: these tests need it\n");
    return 1;
  }
  // Held until the tests end: the monitors go with the connection that set them.
  veldrune::testing::SplitScreen monitors(xvfb.display(), 1920, 1080);
  if (!monitors.ok()) {
    std::fprintf(stderr, "Xvfb did not take two monitors: these tests need them\n");
    return 1;
  }
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
#else
  QTemporaryFile screens;
  if (!screens.open()) return 1;
  screens.write(R"({"screens": [
    {"name": "left", "x": 0, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "dpr": 1},
    {"name": "right", "x": 1920, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96, "dpr": 1}
  ]})");
  screens.flush();
  std::string platform = "offscreen:configfile=" + screens.fileName().toStdString();
  ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
#endif
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
