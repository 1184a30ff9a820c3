// Which flashes glow, and on which screen. The glow itself on two real screens is in the X11
// tests.
#include "app/shell/flash_overlay.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "app/testing/fakes.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;
using Flash = AgentState::Flash;

TEST(FlashOverlayScreen, TheScreenHoldingTheCentreWins) {
  const std::vector<QRect> screens = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  struct Case {
    Flash flash;
    std::optional<std::size_t> screen;
  };
  const Case cases[] = {
      {{1, 0, 0, 1920, 1080}, 0},
      {{1, 1920, 0, 1280, 1024}, 1},
      {{1, 1800, 0, 400, 100}, 1},             // more of it on the first, its centre on the second
      {{1, 1919, 500, 1, 1}, 0},               // centre 1919.5
      {{1, 1920, 1023, 10, 1}, 1},             // centre 1023.5 is still inside
      {{1, 1920, 1024, 10, 1}, std::nullopt},  // below the second screen
      {{1, -50, 10, 20, 20}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlashOverlay::screen_holding(screens, c.flash), c.screen)
        << c.flash.x << "," << c.flash.y << " " << c.flash.w << "x" << c.flash.h;
  }
}

TEST(FlashOverlay, GlowsOncePerNewSequenceNumberAndNeverTwiceAtOnce) {
  // A hold long enough that the glow is still there when the test looks.
  FlashOverlay overlay({1ms, 1h, 1ms});
  auto flash = [](std::int64_t seq, std::int64_t w = 100) { return Flash{seq, 10, 10, w, 50}; };

  overlay.update(flash(3));  // already there when the application started
  EXPECT_EQ(overlay.window(), nullptr);
  EXPECT_EQ(overlay.lastSeq(), 3);
  overlay.update(std::nullopt);  // a document without the section changes nothing
  EXPECT_EQ(overlay.lastSeq(), 3);
  overlay.update(flash(3));
  EXPECT_EQ(overlay.window(), nullptr);
  overlay.update(flash(4, 0));  // empty: recorded, not shown
  EXPECT_EQ(overlay.window(), nullptr);
  EXPECT_EQ(overlay.lastSeq(), 4);

  overlay.update(flash(5));
  QWidget* glow = overlay.window();
  ASSERT_NE(glow, nullptr);
  EXPECT_TRUE(glow->isVisible());
  EXPECT_EQ(glow->geometry(), QGuiApplication::primaryScreen()->geometry());
  Qt::WindowFlags flags = glow->windowFlags();
  for (Qt::WindowType flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                              Qt::WindowTransparentForInput, Qt::WindowDoesNotAcceptFocus}) {
    EXPECT_TRUE(flags.testFlag(flag)) << flag;
  }
  EXPECT_TRUE(glow->testAttribute(Qt::WA_ShowWithoutActivating));
  // Only the bands are part of the window.
  EXPECT_TRUE(glow->mask().contains(QPoint(5, 5)));
  EXPECT_FALSE(glow->mask().contains(glow->rect().center()));

  overlay.update(flash(6));  // dropped while one shows
  EXPECT_EQ(overlay.window(), glow);
  EXPECT_EQ(overlay.lastSeq(), 6);
}

TEST(FlashOverlay, TheGlowFadesAndCloses) {
  FlashOverlay overlay({10ms, 10ms, 10ms});
  overlay.update(Flash{1, 0, 0, 10, 10});
  overlay.update(Flash{2, 0, 0, 10, 10});
  ASSERT_NE(overlay.window(), nullptr);
  EXPECT_TRUE(testing::wait_until([&] { return overlay.window() == nullptr; }, 20s));
  overlay.update(Flash{2, 0, 0, 10, 10});  // the same number again: nothing
  EXPECT_EQ(overlay.window(), nullptr);
  overlay.update(Flash{3, 0, 0, 10, 10});
  EXPECT_NE(overlay.window(), nullptr);
}

TEST(FlashOverlay, WithoutACompositorOnlyAnOutlineShowsBriefly) {
  FlashTiming timing{10ms, 1h, 10ms, 50ms};
  FlashOverlay overlay(timing, [] { return false; });
  overlay.update(Flash{1, 0, 0, 10, 10});
  overlay.update(Flash{2, 0, 0, 10, 10});
  QWidget* outline = overlay.window();
  ASSERT_NE(outline, nullptr);
  EXPECT_TRUE(outline->isVisible());
  EXPECT_EQ(outline->windowOpacity(), 1.0);  // nothing to fade without a compositor
  const int thin = FlashOverlay::kOutline;
  EXPECT_TRUE(outline->mask().contains(QPoint(thin - 1, outline->height() / 2)));
  EXPECT_FALSE(outline->mask().contains(QPoint(thin, outline->height() / 2)));
  EXPECT_FALSE(outline->mask().contains(QPoint(outline->width() / 2, thin + 1)));
  // Gone after its moment, long before the glow's hold would have ended.
  EXPECT_TRUE(testing::wait_until([&] { return overlay.window() == nullptr; }, 20s));
}

}  // namespace
}  // namespace veldrune::app
