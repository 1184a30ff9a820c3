#include "core/discovery/local_networks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/network_namespace.hpp"

namespace veldrune {
namespace {

using testing::in_own_network;
using testing::run_command;

std::vector<std::string> texts(const std::vector<Ipv4Net>& nets) {
  std::vector<std::string> out;
  for (const Ipv4Net& net : nets) {
    out.push_back(net.address.to_string() + "/" + net.netmask.to_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each step changes the interfaces, and the next look must answer what the interfaces now
// hold, the way the next heartbeat after an address change must reach the new network.
TEST(LocalNetworks, NextLookFollowsEveryAddressAndLinkChange) {
  in_own_network([] {
    run_command("ip link set lo up && ip link add lnA type veth peer name lnB");
    LocalNetworks networks;
    EXPECT_TRUE(networks.current().empty());
    struct Step {
      const char* command;
      std::vector<std::string> nets;
      // A link coming up is marked running by the kernel a moment later, with an
      // announcement of its own; everything else is announced before the command returns.
      bool settles_later;
    };
    const Step steps[] = {
        {"ip link set lnA up && ip link set lnB up", {}, true},
        {"ip addr add 10.91.0.1/24 dev lnA", {"10.91.0.1/255.255.255.0"}, false},
        {"ip addr add 10.92.1.2/16 dev lnA",
         {"10.91.0.1/255.255.255.0", "10.92.1.2/255.255.0.0"},
         false},
        {"ip addr del 10.91.0.1/24 dev lnA", {"10.92.1.2/255.255.0.0"}, false},
        {"ip link set lnA down", {}, false},
        {"ip link set lnA up", {"10.92.1.2/255.255.0.0"}, true},
        {"ip addr add 127.3.0.1/8 dev lnA", {"10.92.1.2/255.255.0.0"}, false},
        {"ip addr flush dev lnA", {}, false},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.command);
      run_command(step.command);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (texts(local_ipv4_nets()) != step.nets &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      ASSERT_EQ(texts(local_ipv4_nets()), step.nets) << "the kernel never got there";
      if (step.settles_later) {
        while (texts(networks.current()) != step.nets &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
      }
      EXPECT_EQ(texts(networks.current()), step.nets);
    }
  });
}

}  // namespace
}  // namespace veldrune
