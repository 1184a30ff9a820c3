// Test X servers started at the same moment in different network namespaces each get a
// display of their own: the socket in /tmp/.X11-unix that another process connects through
// leads to the server that was asked for.
#include <gtest/gtest.h>
// After the test framework: Xlib defines None, a name the framework uses.
#include <X11/Xlib.h>

#include <barrier>
#include <memory>
#include <thread>

#include "core/testing/network_namespace.hpp"
#include "daemon/linux/testing/xvfb.hpp"

namespace veldrune {
namespace {

using testing::Xvfb;

// The width of the first screen of `display`, reached from this process's own namespace, where
// the servers' abstract sockets are not: the connection goes through the socket file.
int screen_width(const std::string& display) {
  Display* x = ::XOpenDisplay(display.c_str());
  if (!x) return -1;
  int width = DisplayWidth(x, DefaultScreen(x));
  ::XCloseDisplay(x);
  return width;
}

TEST(TestXServers, StartedTogetherInTwoNamespacesNeverShareADisplay) {
  const std::string screens[] = {"1024x768x24", "800x600x24"};
  std::unique_ptr<Xvfb> servers[2];
  std::barrier together(2);
  std::thread starters[2];
  for (int i = 0; i < 2; ++i) {
    starters[i] = std::thread([&, i] {
      testing::in_own_network([&] {
        together.arrive_and_wait();
        servers[i] = std::make_unique<Xvfb>(screens[i]);
      });
    });
  }
  for (auto& starter : starters) starter.join();

  ASSERT_TRUE(servers[0]->ok() && servers[1]->ok()) << "Xvfb did not start";
  EXPECT_NE(servers[0]->display(), servers[1]->display());
  EXPECT_EQ(screen_width(servers[0]->display()), 1024);
  EXPECT_EQ(screen_width(servers[1]->display()), 800);
}

}  // namespace
}  // namespace veldrune
