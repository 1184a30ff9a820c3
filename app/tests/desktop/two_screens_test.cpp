// The flash glows on the screen that holds the rectangle's centre, and only there.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "app/shell/flash_overlay.hpp"
#ifdef VELDRUNE_TEST_XVFB
#include "app/testing/fakes.hpp"
#include "app/tests/desktop/xdotool.hpp"
#endif

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;

TEST(FlashOnTwoScreens, GlowsOnTheScreenHoldingTheCentreOnly) {
  QList<QScreen*> screens = QGuiApplication::screens();
  ASSERT_EQ(screens.size(), 2) << "the desktop of these tests has two screens";
  struct Case {
    AgentState::Flash flash;
    int screen;
  };
  const Case cases[] = {
      {{0, 1920, 0, 1280, 1024}, 1},  // the whole right screen
      {{0, 1800, 0, 400, 100}, 1},    // mostly on the left, its centre on the right
      {{0, 100, 100, 50, 50}, 0},
      {{0, 5000, 5000, 10, 10}, 0},  // on no screen: the main one
  };
  std::int64_t seq = 1;
  for (const Case& c : cases) {
    FlashOverlay overlay({1ms, 1h, 1ms, 1h});  // held, glow or outline
    overlay.update(AgentState::Flash{seq++, 0, 0, 1, 1});
    AgentState::Flash flash = c.flash;
    flash.seq = seq++;
    overlay.update(flash);
    QWidget* glow = overlay.window();
    ASSERT_NE(glow, nullptr);
    QScreen* expected = screens[c.screen];
    EXPECT_EQ(glow->screen(), expected) << flash.x;
    EXPECT_EQ(glow->geometry(), expected->geometry()) << flash.x;
#ifdef VELDRUNE_TEST_XVFB
    // The server itself shows it there.
    ASSERT_TRUE(testing::wait_until(
        [&] { return glow->windowHandle() && glow->windowHandle()->isExposed(); }, 20s));
    QRect g = expected->geometry();
    EXPECT_EQ(xdotool({"getwindowgeometry", "--shell", QString::number(glow->winId())}),
              QString("WINDOW=%1\nX=%2\nY=%3\nWIDTH=%4\nHEIGHT=%5\nSCREEN=0")
                  .arg(glow->winId())
                  .arg(g.x())
                  .arg(g.y())
                  .arg(g.width())
                  .arg(g.height())
                  .toStdString())
        << flash.x;
#endif

    QImage picture = glow->grab().toImage();
    QColor accent = glow->palette().color(QPalette::Highlight);
    QColor edge = picture.pixelColor(1, picture.height() / 2);
    EXPECT_EQ(edge.rgb() & 0xFFFFFF, accent.rgb() & 0xFFFFFF);
    EXPECT_GT(edge.alpha(), 240);
#ifdef VELDRUNE_TEST_XVFB
    // No compositor runs on the test server: a thin outline, nothing inside it.
    const int y = picture.height() / 2;
    EXPECT_TRUE(glow->mask().contains(QPoint(FlashOverlay::kOutline - 1, y)));
    EXPECT_FALSE(glow->mask().contains(QPoint(FlashOverlay::kOutline, y)));
#else
    // The bands glow in the accent colour, fading inwards; the middle stays clear.
    EXPECT_LT(picture.pixelColor(30, picture.height() / 2).alpha(),
              picture.pixelColor(10, picture.height() / 2).alpha());
    EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() / 2).alpha(), 0);
#endif
    // Nothing shows on the other screen.
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (window->isVisible()) {
        EXPECT_EQ(window->screen(), expected);
      }
    }
  }
}

}  // namespace
}  // namespace veldrune::app
