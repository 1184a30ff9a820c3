// The kernel hands a computer's own broadcasts back to its listening socket; discovery has it
// drop them before the listener wakes, and only them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/network_namespace.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::in_own_network;
using testing::OtherNetwork;
using testing::run_command;

constexpr std::uint16_t kPort = 54321;

std::string heartbeat_text(const std::string& node_id) {
  PeerInfo heartbeat = default_heartbeat(utc_now_ticks());
  heartbeat.node_id = node_id;
  return json_to_text(heartbeat_json(heartbeat));
}

void send_to(int socket, const std::string& text, const char* ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  ASSERT_EQ(::sendto(socket, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(text.size()));
}

UniqueFd broadcasting_socket(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int on = 1;
  EXPECT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << "port " << port;
  return socket;
}

// Datagrams the kernel dropped for the UDP sockets of this namespace bound to `port`, other
// than the socket with inode `except` (the fourth column gives the port, the tenth the inode,
// the last the drops).
std::optional<std::uint64_t> drops_on_port(std::uint16_t port, ino_t except) {
  std::ifstream table("/proc/thread-self/net/udp");
  std::string line;
  std::getline(table, line);
  std::optional<std::uint64_t> drops;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    std::string last, field;
    while (fields >> field) last = field;
    if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) != port) continue;
    if (std::stoul(inode) == except) continue;
    drops = drops.value_or(0) + std::stoull(last);
  }
  return drops;
}

// Counts the copies of the engines' heartbeats that reach a plain socket on the discovery
// port: every listener on the port is handed the same broadcasts.
struct CopyCounter {
  UniqueFd socket;
  std::vector<std::string> node_ids;
  std::string address;
  std::uint64_t copies = 0;
  std::uint64_t from_address = 0;       // of them, those from `address`
  std::uint16_t first_source_port = 0;  // where the first engine's came from

  void drain() {
    char buffer[4096];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t got = ::recvfrom(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) return;
      auto value = nlohmann::json::parse(std::string_view(buffer, got), nullptr, false);
      if (!value.is_object()) continue;
      const std::string node_id = value.value("node_id", "");
      if (std::find(node_ids.begin(), node_ids.end(), node_id) == node_ids.end()) continue;
      ++copies;
      if (node_id == node_ids.front()) first_source_port = ntohs(from.sin_port);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      if (address == text) ++from_address;
    }
  }
};

ino_t inode_of(int socket) {
  struct stat status {};
  ::fstat(socket, &status);
  return status.st_ino;
}

std::shared_ptr<Discovery> started_discovery(const std::string& node_id, PeerTables tables) {
  Config config;
  config.NodeId = node_id;
  config.DiscoveryPort = kPort;
  DiscoveryContext context;
  context.config = [config] { return config; };
  context.tables = std::move(tables);
  auto discovery = Discovery::create(std::move(context));
  auto started = discovery->start();
  EXPECT_TRUE(started) << started.error();
  return discovery;
}

bool holds(const PeerTables& tables, const char* node_id) {
  return eventually([&] { return find_peer(tables, node_id).has_value(); }, 10s);
}

// One computer on a wire with another, each in a namespace of its own. On the first, an
// engine ("here") and a second engine beside it on the same discovery port; on the other, a
// sender bound to the very port number the first engine sends from. Every copy of each
// engine's own heartbeats is dropped by the kernel at that engine's listening socket, so it
// is never read (the two sockets' drops add up to the copies a plain socket on the port sees),
// also from an address added while they run; everyone else's heartbeats still arrive: the
// engine beside, another local socket, and the other computer sending from the engine's port.
TEST(DiscoveryOwnCopies, OnlyAnEnginesOwnBroadcastsAreDroppedBeforeItsListenerWakes) {
  in_own_network([] {
    OtherNetwork far;
    run_command(
        "ip link set lo up && ip link add ocA type veth peer name ocB && ip link set ocB netns " +
        far.path() +
        " && ip addr add 10.77.0.1/24 dev ocA && ip link set ocA up && ip route add default dev "
        "ocA");
    far.enter([] {
      run_command("ip link set lo up && ip addr add 10.77.0.2/24 dev ocB && ip link set ocB up");
    });
    ASSERT_TRUE(eventually([] { return !local_ipv4_nets().empty(); }, 10s))
        << "the wire never came up";

    auto counter_socket = bind_udp_shared(kPort);
    ASSERT_TRUE(counter_socket);
    CopyCounter counter{std::move(*counter_socket), {"here", "beside"}, "10.78.0.1"};
    const ino_t counter_inode = inode_of(counter.socket.get());

    PeerTables tables{PeerTable::create(), PeerTable::create()};
    auto discovery = started_discovery("here", tables);
    PeerTables beside_tables{PeerTable::create(), PeerTable::create()};
    auto beside = started_discovery("beside", beside_tables);

    ASSERT_TRUE(eventually([&] {
      counter.drain();
      return counter.first_source_port != 0;
    }));
    UniqueFd far_socket;
    far.enter([&] { far_socket = broadcasting_socket(counter.first_source_port); });
    send_to(far_socket.get(), heartbeat_text("far-on-the-same-port"), "10.77.0.255", kPort);
    UniqueFd near_socket = broadcasting_socket(0);
    send_to(near_socket.get(), heartbeat_text("near-on-another-port"), "10.77.0.255", kPort);

    EXPECT_TRUE(holds(tables, "far-on-the-same-port"));
    EXPECT_TRUE(holds(tables, "near-on-another-port"));
    EXPECT_TRUE(holds(tables, "beside"));
    EXPECT_TRUE(holds(beside_tables, "here"));

    auto own_copies_dropped = [&] {
      counter.drain();
      return counter.copies > 0 && drops_on_port(kPort, counter_inode) == counter.copies;
    };
    EXPECT_TRUE(eventually(own_copies_dropped, 10s))
        << counter.copies << " copies, drops " << drops_on_port(kPort, counter_inode).value_or(0);

    run_command("ip addr add 10.78.0.1/24 dev ocA");
    EXPECT_TRUE(eventually([&] { return own_copies_dropped() && counter.from_address >= 4; }, 10s))
        << counter.copies << " copies, " << counter.from_address << " from 10.78.0.1, drops "
        << drops_on_port(kPort, counter_inode).value_or(0);

    beside->stop();
    discovery->stop();
  });
}

}  // namespace
}  // namespace veldrune
