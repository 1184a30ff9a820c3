// On a real X server: the flash never takes focus and lets clicks through to the window
// below; the About window is one window that closes on Esc and when another window is made
// active.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWindow>

#include "app/shell/about_window.hpp"
#include "app/shell/flash_overlay.hpp"
#include "app/testing/fakes.hpp"
#include "app/tests/desktop/xdotool.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

constexpr auto kLimit = 20s;

class Target final : public QWidget {
 public:
  std::vector<QPoint> presses;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    presses.push_back(event->globalPosition().toPoint());
  }
};

TEST(FlashOnX11, NeverTakesFocusAndLetsClicksThrough) {
  Target target;
  target.setGeometry(QGuiApplication::primaryScreen()->geometry());
  target.show();
  target.activateWindow();
  ASSERT_TRUE(wait_until([&] { return target.isActiveWindow(); }, kLimit));

  FlashOverlay overlay({1ms, 1h, 1ms, 1h});  // held, glow or outline
  overlay.update(AgentState::Flash{1, 0, 0, 1, 1});
  overlay.update(AgentState::Flash{2, 0, 0, 1920, 1080});
  QWidget* glow = overlay.window();
  ASSERT_NE(glow, nullptr);
  ASSERT_TRUE(wait_until([&] { return glow->windowHandle() && glow->windowHandle()->isExposed(); },
                         kLimit));
  EXPECT_TRUE(glow->windowHandle()->flags().testFlag(Qt::X11BypassWindowManagerHint));

  // A click on the glowing band reaches the window below.
  xdotool({"mousemove", "12", "540", "click", "1"});
  ASSERT_TRUE(wait_until([&] { return !target.presses.empty(); }, kLimit));
  EXPECT_EQ(target.presses.front(), QPoint(12, 540));
  // The keyboard focus never left it.
  EXPECT_EQ(xdotool({"getwindowfocus"}), std::to_string(target.winId()));
  EXPECT_TRUE(target.isActiveWindow());
  EXPECT_FALSE(glow->isActiveWindow());
}

int about_windows() {
  int n = 0;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    n += window->isVisible() && window->windowTitle() == "About Veldrune";
  }
  return n;
}

TEST(AboutOnX11, OneWindowThatClosesOnEscOrWhenAnotherIsActive) {
  About::show("1.2.3");
  QWidget* about = About::window();
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(wait_until([&] { return about->isActiveWindow(); }, kLimit));
  About::show("1.2.3");
  EXPECT_EQ(About::window(), about);
  EXPECT_EQ(about_windows(), 1);

  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(about, &escape);
  ASSERT_TRUE(wait_until([] { return About::window() == nullptr; }, kLimit));
  EXPECT_EQ(about_windows(), 0);

  About::show("1.2.3");
  about = About::window();
  ASSERT_TRUE(wait_until([&] { return about->isActiveWindow(); }, kLimit));
  QWidget other;
  other.setWindowTitle("Other");
  other.resize(300, 200);
  other.show();
  other.activateWindow();
  ASSERT_TRUE(wait_until([] { return About::window() == nullptr; }, kLimit));
  EXPECT_EQ(about_windows(), 0);
}

}  // namespace
}  // namespace veldrune::app
