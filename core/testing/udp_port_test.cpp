#include "core/testing/udp_port.hpp"

#include <gtest/gtest.h>

#include <list>
#include <set>

namespace veldrune::testing {
namespace {

// Tests running side by side each hold ports; two holders on one port would split the
// datagrams meant for either. Many held at once here stand for them: a sharing socket asking
// the kernel for any port can be given one already held (13 times in 900 here).
TEST(HeldUdpPort, NoTwoHoldTheSamePortAndAFreePortIsNoneOfThem) {
  std::list<HeldUdpPort> held;
  std::set<std::uint16_t> ports;
  for (int i = 0; i < 600; ++i) {
    const std::uint16_t port = held.emplace_back().port;
    ASSERT_NE(port, 0);
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " held twice";
  }
  for (int i = 0; i < 200; ++i) {
    const std::uint16_t port = free_udp_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(ports.count(port), 0u) << "port " << port << " is held";
  }
}

}  // namespace
}  // namespace veldrune::testing
