// Hostile computers on the LAN against a real engine (each in its own network namespace): a
// stranger that copies what the engine broadcasts about its monitor, a flood of made-up
// computers, and hosts that speak in a trusted computer's name, with another key or with its
// public key from their own address. Only the user's decisions or a proof grant access; a
// trusted computer keeps its key and address until it proves itself elsewhere.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/heartbeat.hpp"
#include "core/identity.hpp"
#include "core/net.hpp"
#include "core/peer_services.hpp"
#include "core/text_parts.hpp"
#include "tests/harness/fake_computer.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

nlohmann::json json_file(const std::filesystem::path& path) {
  return nlohmann::json::parse(read_text(path), nullptr, false);
}

// The computer's entry in the host's state document, or null.
nlohmann::json listed(const RigHost& host, const std::string& node_id) {
  auto doc = json_file(host.box().state_path());
  if (!doc.is_object() || !doc["computers"].is_array()) return nullptr;
  for (const auto& c : doc["computers"]) {
    if (c.is_object() && c.value("node_id", "") == node_id) return c;
  }
  return nullptr;
}

nlohmann::json trust_file(const RigHost& host) {
  return json_file(host.box().data_dir() / "trusted-computers.json");
}

// The node ids the host's trust file holds (none when there is no file).
std::vector<std::string> trusted_ids(const RigHost& host) {
  std::vector<std::string> ids;
  auto doc = trust_file(host);
  if (!doc.is_object()) return ids;
  for (const auto& [id, entry] : doc.items()) ids.push_back(id);
  return ids;
}

std::string trusted_key(const RigHost& host, const std::string& node_id) {
  auto doc = trust_file(host);
  if (!doc.is_object() || !doc[node_id].is_object()) return "";
  return doc[node_id].value("key", "");
}

// The address 10.231.1.{100 + n}, added to the host's interface.
std::expected<std::string, std::string> extra_address(const RigHost& host, int n) {
  std::string address = fmt::format("10.231.1.{}", 100 + n);
  auto added = run_ip({"-n", host.netns(), "addr", "add", address + "/24", "dev", "eth0"});
  if (added.status != 0) return std::unexpected(added.err);
  return address;
}

// A socket (SOCK_DGRAM or SOCK_STREAM) in the host's namespace, bound to one of its addresses.
std::expected<UniqueFd, std::string> socket_at(const RigHost& host, const std::string& local,
                                               int type) {
  auto socket = host.socket(type);
  if (!socket) return std::unexpected(socket.error());
  auto from = SocketAddress::parse(local + ":0");
  if (!from) return std::unexpected("cannot read " + local);
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(*from, storage);
  if (::bind(socket->get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  }
  return std::move(*socket);
}

bool send_to(int fd, const SocketAddress& to, std::string_view bytes) {
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(to, storage);
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&storage),
                  length) == static_cast<ssize_t>(bytes.size());
}

// A heartbeat of a computer that exists only as this datagram.
std::string made_up_heartbeat(const std::string& node_id, const std::string& group_key = "") {
  PeerInfo heartbeat = default_heartbeat(utc_now_ticks());
  heartbeat.node_id = node_id;
  heartbeat.node_key = public_key_text(*generate_identity());
  heartbeat.monitor_group_key = group_key;
  heartbeat.monitor_identity_verified = !group_key.empty();
  return fitted_heartbeat_text(heartbeat);
}

// The other side closed the connection (end of stream or reset) within the time.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class HostilePeers : public ::testing::Test {
 protected:
  void make_rig(std::size_t hosts) {
    auto rig = Rig::create(hosts);
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < engines_.size(); ++i) {
      if (engines_[i].started() && engines_[i].running()) {
        rig_->host(i).client({"send", "quit"});
        EXPECT_EQ(engines_[i].wait_for(10s), 0);
      }
    }
  }

  std::unique_ptr<Rig> rig_;
  std::vector<Child> engines_;
};

TEST_F(HostilePeers, AStrangerThatCopiesTheMonitorGroupGetsOnlyTheCheckUntilTheUserAllowsIt) {
  make_rig(2);
  RigHost& victim = rig_->host(0);
  // The monitor group the victim announces in every heartbeat.
  const std::string group_key = "desk-monitor-1";
  std::filesystem::create_directories(victim.box().config_dir());
  std::ofstream(victim.box().config_path())
      << nlohmann::json{{"MonitorGroupOverride", group_key}}.dump();
  engines_.push_back(victim.start_engine());
  ASSERT_TRUE(victim.box().wait_until_listening()) << victim.box().log_text();
  ASSERT_TRUE(eventually([&] { return !node_id_of(victim).empty(); }, 15s));
  const std::string victim_id = node_id_of(victim);

  // It says it shares the victim's monitor and that its monitor identity is verified.
  FakeComputer stranger(rig_->host(1), "stranger-pc", [&](PeerInfo& heartbeat) {
    heartbeat.monitor_group_key = group_key;
    heartbeat.monitor_identity_verified = true;
  });
  ASSERT_TRUE(eventually([&] { return !listed(victim, "stranger-pc").is_null(); }, 15s))
      << victim.box().log_text();
  auto granted = stranger.granted(victim, victim_id);
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ(*granted, kAccessMonitorCheck) << access_text(*granted);
  WireMessage folders = WireMessage::create("folders");
  auto reply = stranger.request(victim, victim_id, folders);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->t, "err");

  // Sixteen more addresses on the stranger's host.
  auto engine = SocketAddress::parse(victim.address() + ":54321");
  ASSERT_TRUE(engine);
  std::vector<std::string> addresses;
  for (int n = 0; n < 16; ++n) {
    auto address = extra_address(rig_->host(1), n);
    ASSERT_TRUE(address) << address.error();
    addresses.push_back(*address);
  }

  // Made-up computers by the hundred, each with a fresh id and key that claim the monitor:
  // listed while they announce, never written down. A batch per address, within what one
  // address may send in a second and the engine's receive buffer holds.
  for (int batch = 0; batch < 12; ++batch) {
    auto socket = socket_at(rig_->host(1), addresses[batch], SOCK_DGRAM);
    ASSERT_TRUE(socket) << socket.error();
    for (int i = batch * 25; i < (batch + 1) * 25; ++i) {
      ASSERT_TRUE(send_to(socket->get(), *engine,
                          made_up_heartbeat(fmt::format("made-up-{}", i), group_key)));
    }
    const std::string last = fmt::format("made-up-{}", (batch + 1) * 25 - 1);
    ASSERT_TRUE(eventually([&] { return !listed(victim, last).is_null(); }, 15s)) << last;
  }
  EXPECT_EQ(trusted_ids(victim), std::vector<std::string>{});

  // The user's word grants at once.
  auto allowed = victim.client({"allow", "stranger-pc", "tools"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_TRUE(eventually(
      [&] {
        auto now = stranger.granted(victim, victim_id);
        return now && (*now & kAccessTools) != 0;
      },
      10s));
  EXPECT_EQ(trusted_ids(victim), std::vector<std::string>{"stranger-pc"});
  EXPECT_EQ(trusted_key(victim, "stranger-pc"), stranger.key());

  // Sixteen computers each holding as many silent handshakes as one address may: every shared
  // slot is taken, and a computer the user accepted still gets in.
  for (int n = 0; n < 16; ++n) {
    auto announcer = socket_at(rig_->host(1), addresses[n], SOCK_DGRAM);
    ASSERT_TRUE(announcer) << announcer.error();
    ASSERT_TRUE(send_to(announcer->get(), *engine, made_up_heartbeat(fmt::format("holder-{}", n))));
  }
  ASSERT_TRUE(eventually(
      [&] {
        for (int n = 0; n < 16; ++n) {
          if (listed(victim, fmt::format("holder-{}", n)).is_null()) return false;
        }
        return true;
      },
      15s));
  std::vector<UniqueFd> held;
  auto services = SocketAddress::parse(victim.address() + ":54324");
  ASSERT_TRUE(services);
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(*services, storage);
  for (const std::string& address : addresses) {
    // One more than the address may hold: the engine closing that one says it took the others.
    std::vector<UniqueFd> connections;
    for (int i = 0; i < 5; ++i) {
      auto connection = socket_at(rig_->host(1), address, SOCK_STREAM);
      ASSERT_TRUE(connection) << connection.error();
      ASSERT_EQ(::connect(connection->get(), reinterpret_cast<sockaddr*>(&storage), length), 0)
          << std::strerror(errno);
      connections.push_back(std::move(*connection));
    }
    ASSERT_TRUE(closed_by_peer(connections.back().get(), 10s)) << address;
    ASSERT_FALSE(closed_by_peer(connections.front().get(), 0ms)) << address;
    for (int i = 0; i < 4; ++i) held.push_back(std::move(connections[i]));
  }
  auto trusted = stranger.granted(victim, victim_id);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_NE(*trusted & kAccessTools, 0u);
}

TEST_F(HostilePeers, ATrustedComputerKeepsItsKeyAndAddressUntilItProvesItselfElsewhere) {
  make_rig(3);
  RigHost& a = rig_->host(0);
  RigHost& b = rig_->host(1);
  for (std::size_t i = 0; i < 2; ++i) engines_.push_back(rig_->host(i).start_engine());
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig_->host(i).box().wait_until_listening()) << rig_->host(i).box().log_text();
  }
  std::string b_id;
  ASSERT_TRUE(eventually(
      [&] {
        b_id = node_id_of(b);
        return !b_id.empty() && !listed(a, b_id).is_null();
      },
      15s))
      << a.box().log_text();
  auto allowed = a.client({"allow", b_id, "monitor"});
  ASSERT_EQ(allowed.status, 0) << allowed.err;
  std::string b_key;
  ASSERT_TRUE(eventually(
      [&] {
        b_key = trusted_key(a, b_id);
        return !b_key.empty();
      },
      10s));
  const std::string b_identity = listed(a, b_id).value("identity", "");

  // From a third host: B's node id with another key, and B's node id with B's own public key.
  FakeComputer other_key(rig_->host(2), b_id);
  FakeComputer same_key(rig_->host(2), b_id,
                        [&](PeerInfo& heartbeat) { heartbeat.node_key = b_key; });
  EXPECT_TRUE(a.box().wait_for_log(
      fmt::format("heartbeat(s) naming {} with another identity key", b_id), 15s));
  EXPECT_TRUE(a.box().wait_for_log(fmt::format("heartbeat(s) of {} from addresses where it has "
                                               "not proven its identity key",
                                               b_id),
                                   15s));
  auto entry = listed(a, b_id);
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.value("address", ""), b.address());
  EXPECT_EQ(entry.value("identity", ""), b_identity);
  EXPECT_FALSE(entry.value("key_conflict", true));
  EXPECT_EQ(entry.value("relation_text", "").find("Identity changed"), std::string::npos);
  EXPECT_EQ(trusted_key(a, b_id), b_key);

  // B itself moves to another address: A checks it there, and it proves itself.
  const std::string moved = "10.231.1.60";
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"addr", "add", moved + "/24", "dev", "eth0"},
        std::vector<std::string>{"route", "replace", "10.231.1.0/24", "dev", "eth0", "src", moved},
        std::vector<std::string>{"route", "replace", "default", "dev", "eth0", "src", moved}}) {
    std::vector<std::string> args{"-n", b.netns()};
    args.insert(args.end(), step.begin(), step.end());
    auto done = run_ip(args);
    ASSERT_EQ(done.status, 0) << done.err;
  }
  EXPECT_TRUE(
      a.box().wait_for_log(fmt::format("{} proved its identity key at {}", b_id, moved), 15s))
      << a.box().log_text();
  EXPECT_TRUE(eventually([&] { return listed(a, b_id).value("address", "") == moved; }, 15s));
  EXPECT_EQ(trusted_key(a, b_id), b_key);
}

}  // namespace
}  // namespace veldrune::testing
