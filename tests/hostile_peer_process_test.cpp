// Hostile computers on the LAN against a real engine (each in its own network namespace): a
// stranger that copies what the engine broadcasts about its monitor, a flood of made-up
// computers, and hosts that speak in a trusted computer's name, with another key or with its
// public key from their own address. Only the user's decisions or a proof grant access; a
// trusted computer keeps its key and address until it proves itself elsewhere. Frames and
// replies far larger than allowed, refused connections by the hundred and datagrams from
// forged addresses by the thousand leave the engine's memory and log within bounds and its
// trusted computer listed and served; what a peer sends never rewrites the user's own SSH
// lines, and links planted in the engine's folders lead its writes nowhere.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/audio/sound_packets.hpp"
#include "core/base64.hpp"
#include "core/clip/clip_frame.hpp"
#include "core/discovery/heartbeat.hpp"
#include "core/input/focus.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/net.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_client.hpp"
#include "core/peers/peer_services.hpp"
#include "core/peers/signed_messages.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text_parts.hpp"
#include "daemon/sharing/ssh_sharing.hpp"
#include "tests/harness/agent.hpp"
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

// The four bytes that say a frame of `n` bytes follows (big-endian).
std::string frame_length(std::size_t n) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(n >> (24 - 8 * i));
  return bytes;
}

std::string frame_of(std::string_view body) { return frame_length(body.size()).append(body); }

// A "folders" reply listing made-up folders, about `bytes` long.
std::string folder_list_frame(std::size_t bytes) {
  std::string body = R"({"t":"folders","folders":[)";
  for (int n = 0; body.size() < bytes; ++n) {
    body += fmt::format(R"({}{{"id":"f{:07}","label":"Folder {}","rel":"folder-{}","gen":1}})",
                        n == 0 ? "" : ",", n, n, n);
  }
  return frame_of(body + "]}");
}

// Answers "folders" with `reply` (frame bytes) and counts the requests.
HandlerRegistration folders_answer(std::string reply, std::atomic<int>& asked) {
  return {"folders", kAccessTools,
          [reply = std::move(reply), &asked](PeerSession& session, const WireMessage&) {
            ++asked;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
            if (auto written = session.write_raw({bytes, reply.size()}); !written) return written;
            return session.flush();
          }};
}

// Opens a session as `computer` asking for Layout, then says a frame of the largest size
// follows and sends up to that many bytes of "[],[],...". True when the engine ended the
// session without a reply.
bool refused_largest_frame(const FakeComputer& computer, const RigHost& engine,
                           const std::string& engine_id) {
  auto session = computer.open_session(engine, engine_id, "Layout");
  if (!session) return false;
  (*session)->set_timeouts(10s);
  std::string piece = frame_length(kMaxFrameLength) + "[";
  while (piece.size() < (1u << 20)) piece += "[],";
  for (std::size_t sent = 0; sent < kMaxFrameLength; sent += piece.size()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
    if (!(*session)->write_raw({bytes, piece.size()}) || !(*session)->flush()) break;
    if (sent == 0) piece.erase(0, 5);
  }
  auto reply = (*session)->receive();
  return !reply && reply.error().kind != IoErrorKind::timed_out;
}

// An IPv4 datagram to `to` from any `source`: the header is written here, so the address is
// whatever the sender says.
bool send_forged(int raw, std::uint32_t source, const SocketAddress& to, std::string_view payload) {
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(to, storage);
  const auto& target = reinterpret_cast<const sockaddr_in&>(storage);
  std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<std::uint16_t>(packet.size() + payload.size()));
  ip->saddr = htonl(source);
  ip->daddr = target.sin_addr.s_addr;
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  udp->source = htons(40000);
  udp->dest = target.sin_port;
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  packet.append(payload);  // a UDP checksum of 0: none
  return ::sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&storage),
                  length) == static_cast<ssize_t>(packet.size());
}

std::size_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// An OpenSSH ed25519 public key line (made-up key bytes).
std::string ssh_key_line(char fill) {
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, fill);
  return "ssh-ed25519 " + base64_encode(std::string_view(blob));
}

// The engine's heartbeats as another host of the rig hears them (bound to the discovery port
// in that host's namespace).
class HeartbeatWatch {
 public:
  static std::expected<HeartbeatWatch, std::string> on(const RigHost& host) {
    auto socket = host.socket(SOCK_DGRAM);
    if (!socket) return std::unexpected(socket.error());
    int on = 1;
    ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto any = SocketAddress::parse("0.0.0.0:54321");
    sockaddr_storage storage{};
    socklen_t length = to_sockaddr(*any, storage);
    if (::bind(socket->get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      return std::unexpected(std::string("bind: ") + std::strerror(errno));
    }
    return HeartbeatWatch(std::move(*socket));
  }

  // The first heartbeat of `node_id` stamped after `after`, or none within the limit.
  std::optional<PeerInfo> next(const std::string& node_id, Ticks after,
                               std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string datagram(kMaxDiscoveryDatagram, '\0');
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{socket_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n <= 0) continue;
      auto parsed = parse_json(std::string_view(datagram.data(), static_cast<std::size_t>(n)));
      if (!parsed || !parsed->is_object() || parsed->value("message_type", "") != "heartbeat") {
        continue;
      }
      auto sender = from_sockaddr(from);
      if (!sender) continue;
      auto heartbeat = read_heartbeat(*parsed, *sender, utc_now_ticks());
      if (heartbeat && heartbeat->node_id == node_id && heartbeat->timestamp_utc > after) {
        return std::move(*heartbeat);
      }
    }
  }

 private:
  explicit HeartbeatWatch(UniqueFd socket) : socket_(std::move(socket)) {}
  UniqueFd socket_;
};

// A focus claim for `claimer`, as its own engine would broadcast it.
J focus_claim_for(const std::string& claimer) {
  FocusClaim claim = default_focus_claim(utc_now_ticks());
  claim.claimer_node_id = claimer;
  return focus_claim_json(claim);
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

  // Starts host 0's engine; its node id (empty, and the test failed, when it did not start).
  std::string start_victim() {
    RigHost& victim = rig_->host(0);
    engines_.push_back(victim.start_engine());
    EXPECT_TRUE(victim.box().wait_until_listening()) << victim.box().log_text();
    std::string id;
    EXPECT_TRUE(eventually([&] { return !(id = node_id_of(victim)).empty(); }, 15s));
    return id;
  }
  // Starts host 0's engine announcing `group_key` as its monitor group; its node id.
  std::string start_victim_on_monitor(const std::string& group_key) {
    RigHost& victim = rig_->host(0);
    std::filesystem::create_directories(victim.box().config_dir());
    std::ofstream(victim.box().config_path())
        << nlohmann::json{{"MonitorGroupOverride", group_key}}.dump();
    return start_victim();
  }

  std::unique_ptr<Rig> rig_;
  std::vector<Child> engines_;
};

TEST_F(HostilePeers, AStrangerThatCopiesTheMonitorGroupGetsOnlyTheCheckUntilTheUserAllowsIt) {
  make_rig(2);
  RigHost& victim = rig_->host(0);
  // The monitor group the victim announces in every heartbeat.
  const std::string group_key = "desk-monitor-1";
  const std::string victim_id = start_victim_on_monitor(group_key);
  ASSERT_FALSE(victim_id.empty());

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

  // B itself moves to another address: A checks it there, and it proves itself. The old
  // address goes, so B's broadcasts leave from the new one only (kept, it would stay the
  // subnet's primary address and the source of every broadcast).
  const std::string moved = "10.231.1.60";
  const auto sysctl = run_ip(
      {"netns", "exec", b.netns(), "sysctl", "-qw", "net.ipv4.conf.eth0.promote_secondaries=1"});
  ASSERT_EQ(sysctl.status, 0) << sysctl.err;
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"addr", "add", moved + "/24", "dev", "eth0"},
        std::vector<std::string>{"addr", "del", b.address() + "/24", "dev", "eth0"},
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

TEST_F(HostilePeers, FloodsOfBytesConnectionsAndForgedAddressesLeaveTheEngineSmallQuietAndServing) {
  make_rig(3);
  RigHost& victim = rig_->host(0);
  const std::string victim_id = start_victim();
  ASSERT_FALSE(victim_id.empty());
  const pid_t engine = engines_[0].pid();

  // Both offer folders; the stranger's list is sixteen times what an engine reads.
  auto services_port = [](PeerInfo& heartbeat) { heartbeat.services_port = 54324; };
  std::atomic<int> friend_asked = 0, stranger_asked = 0;
  FakeComputer trusted(rig_->host(1), "friend-pc", services_port);
  ASSERT_TRUE(trusted.serve({folders_answer(folder_list_frame(100), friend_asked)}));
  FakeComputer stranger(rig_->host(2), "stranger-pc", services_port);
  ASSERT_TRUE(stranger.serve({folders_answer(folder_list_frame(16u << 20), stranger_asked)}));
  ASSERT_TRUE(eventually(
      [&] {
        auto ids = listed_computers(victim);
        return ids.contains("friend-pc") && ids.contains("stranger-pc");
      },
      15s))
      << victim.box().log_text();
  ASSERT_EQ(victim.client({"allow", "friend-pc", "tools"}).status, 0);
  // The engine reads the list of the computer its user allowed, and only that one's, though it
  // had heard the stranger first.
  ASSERT_TRUE(eventually([&] { return friend_asked > 0; }, 15s)) << victim.box().log_text();
  EXPECT_EQ(stranger_asked.load(), 0);

  ASSERT_TRUE(restart_peak_memory(engine));
  const long before_kib = memory_kib(engine, "VmRSS").value_or(0);
  ASSERT_GT(before_kib, 0);
  // Four frames of the largest size at once from a computer nobody allowed: each session ends
  // after the length.
  {
    std::vector<std::jthread> senders;
    std::atomic<int> refused = 0;
    for (int i = 0; i < 4; ++i) {
      senders.emplace_back([&] { refused += refused_largest_frame(stranger, victim, victim_id); });
    }
    senders.clear();
    EXPECT_EQ(refused.load(), 4);
  }
  // Allowed now, the stranger answers the engine's request with its oversized list: refused
  // after the length too.
  ASSERT_EQ(victim.client({"allow", "stranger-pc", "tools"}).status, 0);
  EXPECT_TRUE(victim.box().wait_for_log("Could not read folder list from stranger-pc", 15s))
      << victim.box().log_text();
  EXPECT_GT(stranger_asked.load(), 0);
  const long peak_kib = memory_kib(engine, "VmHWM").value_or(0);
  std::printf("engine resident %ld KiB before the frames and the list, at most %ld KiB after\n",
              before_kib, peak_kib);
  // Reading either whole would take more than the frame itself.
  EXPECT_LT(peak_kib - before_kib, 48 * 1024)
      << "resident " << before_kib << " KiB before, peak " << peak_kib << " KiB";

  // Connections from an address that is no computer: refused, with a line or two in all.
  auto nobody = extra_address(rig_->host(2), 0);
  ASSERT_TRUE(nobody) << nobody.error();
  auto services = SocketAddress::parse(victim.address() + ":54324");
  ASSERT_TRUE(services);
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(*services, storage);
  for (int i = 0; i < 300; ++i) {
    auto connection = socket_at(rig_->host(2), *nobody, SOCK_STREAM);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_EQ(::connect(connection->get(), reinterpret_cast<sockaddr*>(&storage), length), 0)
        << std::strerror(errno);
    ASSERT_TRUE(closed_by_peer(connection->get(), 10s)) << i;
  }
  // At most a minute's allowance of lines (two, should the connections straddle a minute).
  const std::string refusal = "refused connection from " + *nobody;
  const std::size_t lines = victim.box().log_count(refusal);
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, 2 * kPeerLinesPerMinute);

  // Datagrams from 1,100 forged addresses, a round every 100 ms for longer than a record lives
  // unheard: the allowed computer stays listed all along, and its sessions open.
  std::expected<UniqueFd, std::string> raw = std::unexpected(std::string("not made"));
  ASSERT_TRUE(run_in_netns(rig_->host(2).netns(), [&] {
    raw = UniqueFd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  }));
  ASSERT_TRUE(raw && *raw) << std::strerror(errno);
  auto discovery = SocketAddress::parse(victim.address() + ":54321");
  ASSERT_TRUE(discovery);
  const auto flood_end = std::chrono::steady_clock::now() + 10s;
  auto next_round = std::chrono::steady_clock::now();
  for (int round = 0; std::chrono::steady_clock::now() < flood_end; ++round) {
    for (std::uint32_t n = 0; n < 1100; ++n) {
      // 10.231.2.0 and up, outside the rig's own addresses
      send_forged(raw->get(), (10u << 24) | (231u << 16) | ((2 + n / 250) << 8) | (1 + n % 250),
                  *discovery, "{\"message_type\":");
    }
    ASSERT_TRUE(listed_computers(victim).contains("friend-pc")) << "round " << round;
    if (round == 50) {
      auto access = trusted.granted(victim, victim_id);
      ASSERT_TRUE(access) << access.error();
      EXPECT_NE(*access & kAccessTools, 0u);
    }
    next_round += 100ms;
    std::this_thread::sleep_until(next_round);
  }
}

TEST_F(HostilePeers, TheUsersSshLinesAndFilesOutsideTheEngineFoldersSurviveWhatIsPlantedForThem) {
  make_rig(2);
  RigHost& victim = rig_->host(0);
  namespace fs = std::filesystem;
  const fs::path ssh = victim.box().home() / ".ssh";
  const fs::path outside = victim.box().home() / "outside";
  fs::create_directories(ssh);
  fs::create_directories(outside);
  fs::create_directories(victim.box().config_dir());
  fs::create_directories(victim.box().log_path().parent_path());
  // The user's own keys around a start marker left without its end.
  const std::string keys = "ssh-ed25519 AAAAmine1 me@laptop\n" + std::string(kAuthorizedKeysFirst) +
                           "\nssh-ed25519 AAAAmine2 me@desk\n";
  std::ofstream(ssh / "authorized_keys") << keys;
  // ~/.ssh/config is a link into the user's dotfiles, which end in a stray end marker.
  const std::string config = "Host mine\n  HostName 192.0.2.7\n" + std::string(kConfigLast) + "\n";
  std::ofstream(outside / "ssh-config") << config;
  fs::create_symlink(outside / "ssh-config", ssh / "config");
  // Links where a writer with fixed temporary names would put the engine's files.
  std::vector<fs::path> planted;
  for (const fs::path& file : {victim.box().config_path(), victim.box().data_dir() / "identity.key",
                               victim.box().data_dir() / "trusted-computers.json",
                               victim.box().state_path(), victim.box().data_dir() / "ssh.json"}) {
    fs::path link = file;
    link += ".tmp";
    fs::create_directories(link.parent_path());
    planted.push_back(outside / file.filename());
    std::ofstream(planted.back()) << "untouched";
    fs::create_symlink(planted.back(), link);
  }
  // A log from a long run, over the size kept.
  std::ofstream(victim.box().log_path()) << std::string(11u << 20, 'x');

  const std::string victim_id = start_victim();
  ASSERT_FALSE(victim_id.empty());
  ASSERT_EQ(victim.client({"ssh", "on"}).status, 0);
  FakeComputer trusted(rig_->host(1), "friend-pc");
  ASSERT_TRUE(eventually([&] { return listed_computers(victim).contains("friend-pc"); }, 15s));
  ASSERT_EQ(victim.client({"allow", "friend-pc", "tools"}).status, 0);
  WireMessage hello = WireMessage::create("ssh");
  hello.machine = "friend-pc";
  hello.user = "friend";
  hello.key = ssh_key_line('f');
  ASSERT_TRUE(eventually(
      [&] {
        auto reply = trusted.request(victim, victim_id, hello, "Tools");
        return reply && reply->t == "ssh";
      },
      10s))
      << victim.box().log_text();
  ASSERT_TRUE(eventually(
      [&] { return read_text(ssh / "authorized_keys").find(*hello.key) != std::string::npos; },
      10s))
      << victim.box().log_text();
  ASSERT_TRUE(eventually(
      [&] { return read_text(outside / "ssh-config").find("friend-pc") != std::string::npos; },
      10s))
      << victim.box().log_text();

  // Every line of the user's is still there, the stray markers included, and the link too.
  const std::string authorized = read_text(ssh / "authorized_keys");
  EXPECT_TRUE(authorized.starts_with(keys)) << authorized;
  EXPECT_TRUE(fs::is_symlink(ssh / "config"));
  EXPECT_TRUE(read_text(outside / "ssh-config").starts_with(config))
      << read_text(outside / "ssh-config");
  // Nothing went through the planted links.
  for (const fs::path& target : planted) EXPECT_EQ(read_text(target), "untouched") << target;
  // The old log was kept once, and everything the engine wrote is the user's alone.
  EXPECT_EQ(file_size_or_zero(victim.box().log_path().string() + ".1"), 11u << 20);
  EXPECT_LT(file_size_or_zero(victim.box().log_path()), 1u << 20);
  for (const fs::path& folder : {victim.box().config_dir(), victim.box().data_dir()}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!fs::is_regular_file(entry.symlink_status())) continue;
      EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << entry.path();
    }
  }
}

// A computer the victim has heard of, announcing the victim's monitor so that its focus messages
// are read, signs a claim that hands the focus to a third computer the user put on this monitor,
// or signs one in that computer's name. Neither moves the focus, and the log says why; the
// third computer's own claim does.
TEST_F(HostilePeers, AFocusClaimCountsOnlyAsItsSignersWordAndOnlyFromASignerOnThisMonitor) {
  make_rig(3);
  RigHost& victim = rig_->host(0);
  const std::string group_key = "desk-monitor-1";
  const std::string victim_id = start_victim_on_monitor(group_key);
  ASSERT_FALSE(victim_id.empty());

  auto on_the_monitor = [&](PeerInfo& heartbeat) {
    heartbeat.monitor_group_key = group_key;
    heartbeat.monitor_identity_verified = true;
  };
  FakeComputer hostile(rig_->host(1), "hostile-pc", on_the_monitor);
  // It answers where the victim checks, once its user accepted it, that it holds its key.
  FakeComputer third(rig_->host(2), "third-pc", [&](PeerInfo& heartbeat) {
    on_the_monitor(heartbeat);
    heartbeat.services_port = 54324;
  });
  ASSERT_TRUE(third.serve({}));
  ASSERT_TRUE(eventually(
      [&] {
        return !listed(victim, "hostile-pc").is_null() && !listed(victim, "third-pc").is_null();
      },
      15s))
      << victim.box().log_text();
  // The user put the third computer on this monitor. The hostile one is where its heartbeats
  // alone put it: a candidate for the monitor, so discovery hands on its focus messages.
  ASSERT_EQ(victim.client({"allow", "third-pc", "monitor"}).status, 0);
  ASSERT_TRUE(
      eventually([&] { return trusted_ids(victim) == std::vector<std::string>{"third-pc"}; }, 10s));

  auto watch = HeartbeatWatch::on(rig_->host(2));
  ASSERT_TRUE(watch) << watch.error();
  auto focused_here = [&] {
    auto heartbeat = watch->next(victim_id, utc_now_ticks(), 10s);
    return heartbeat ? std::optional<bool>(heartbeat->is_focused) : std::nullopt;
  };
  ASSERT_EQ(victim.client({"send", "claim_focus"}).status, 0);
  ASSERT_TRUE(eventually([&] { return focused_here() == true; }, 15s));

  auto engine = SocketAddress::parse(victim.address() + ":54321");
  ASSERT_TRUE(engine);
  auto from_hostile = rig_->host(1).socket(SOCK_DGRAM);
  ASSERT_TRUE(from_hostile) << from_hostile.error();
  // The refusal lines the engine writes for a message, up to a marker sent after it from the
  // same socket that the engine refuses with a line of its own.
  int markers = 0;
  auto refusals_caused_by = [&](int socket, const std::string& message) {
    const std::string marker = fmt::format("marker-{}", ++markers);
    const std::string marker_line =
        "[Discovery] Refused a port_empty message from " + marker + ": sender not discovered";
    const std::size_t before = text_lines(victim.box().log_text()).size();  // counted, not kept
    MessageSigner marker_signer(marker, generate_identity());
    EXPECT_TRUE(send_to(socket, *engine, message));
    EXPECT_TRUE(
        send_to(socket, *engine,
                json_to_text(sign_peer_message(marker_signer, J::object()
                                                                  .f("message_type", "port_empty")
                                                                  .f("group", group_key)
                                                                  .f("code", 0)
                                                                  .f("empty", false)))));
    std::vector<std::string> caused;
    EXPECT_TRUE(eventually(
        [&] {
          caused.clear();
          const std::string log = victim.box().log_text();
          auto lines = text_lines(log);
          for (std::size_t i = before; i < lines.size(); ++i) {
            if (lines[i].find(marker_line) != std::string_view::npos) return true;
            const auto at = lines[i].find("Refused a ");
            const auto ignored = lines[i].find("Ignored a ");
            if (at != std::string_view::npos) caused.emplace_back(lines[i].substr(at));
            if (ignored != std::string_view::npos) caused.emplace_back(lines[i].substr(ignored));
          }
          return false;
        },
        10s))
        << victim.box().log_text();
    return caused;
  };

  struct Case {
    const char* what;
    std::string message;
    std::string why;
  };
  const Case cases[] = {
      {"its own signature, naming the third computer",
       hostile.signed_message(focus_claim_for("third-pc")),
       "Refused a focus_claim message from hostile-pc: not a computer this one accepted"},
      {"in the third computer's name",
       hostile.signed_message(focus_claim_for("third-pc"), "third-pc"),
       "Refused a focus_claim message from third-pc: signature does not verify"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusals_caused_by(from_hostile->get(), c.message), std::vector<std::string>{c.why})
        << c.what;
    EXPECT_EQ(focused_here(), true) << c.what;
  }

  // The same claim signed by the third computer itself hands it the focus. It runs no engine
  // to take the keyboard and mouse, so they come back here.
  auto from_third = rig_->host(2).socket(SOCK_DGRAM);
  ASSERT_TRUE(from_third) << from_third.error();
  EXPECT_EQ(
      refusals_caused_by(from_third->get(), third.signed_message(focus_claim_for("third-pc"))),
      std::vector<std::string>{});
  EXPECT_TRUE(victim.box().wait_for_log(
      "[Input] third-pc did not take the keyboard and mouse, so they are back on this computer.",
      15s))
      << victim.box().log_text();
}

// ---- taking over what a computer shares ----

// What reaches a host on the clipboard port (TCP 54323) and the sound port (UDP 54325): the
// connections and their bytes, and the datagrams.
class Honeypot {
 public:
  static std::expected<std::unique_ptr<Honeypot>, std::string> on(const RigHost& host) {
    auto tcp = bound_at(host, SOCK_STREAM, 54323);
    if (!tcp) return std::unexpected(tcp.error());
    if (::listen(tcp->get(), 16) != 0) return std::unexpected(std::string(std::strerror(errno)));
    auto udp = bound_at(host, SOCK_DGRAM, 54325);
    if (!udp) return std::unexpected(udp.error());
    return std::unique_ptr<Honeypot>(new Honeypot(std::move(*tcp), std::move(*udp)));
  }
  ~Honeypot() {
    stop_ = true;
    thread_.join();
  }
  std::size_t connections() const { return connections_.load(); }
  std::size_t datagrams() const { return datagrams_.load(); }
  bool saw(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return bytes_.find(text) != std::string::npos;
  }

 private:
  Honeypot(UniqueFd tcp, UniqueFd udp) : tcp_(std::move(tcp)), udp_(std::move(udp)) {
    thread_ = std::thread([this] { run(); });
  }
  static std::expected<UniqueFd, std::string> bound_at(const RigHost& host, int type,
                                                       std::uint16_t port) {
    auto socket = host.socket(type);
    if (!socket) return std::unexpected(socket.error());
    int on = 1;
    ::setsockopt(socket->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto any = SocketAddress::parse(fmt::format("0.0.0.0:{}", port));
    sockaddr_storage storage{};
    socklen_t length = to_sockaddr(*any, storage);
    if (::bind(socket->get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
      return std::unexpected(std::string("bind: ") + std::strerror(errno));
    }
    return std::move(*socket);
  }
  void run() {
    std::vector<UniqueFd> open;
    std::string buffer(64 << 10, '\0');
    while (!stop_) {
      std::vector<pollfd> fds{{tcp_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0}};
      for (const UniqueFd& fd : open) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        UniqueFd connection(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) {
          ++connections_;
          open.push_back(std::move(connection));
        }
      }
      if (fds[1].revents & POLLIN) {
        if (::recv(udp_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++datagrams_;
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          std::lock_guard lock(mutex_);
          bytes_.append(buffer.data(), static_cast<std::size_t>(n));
        } else {
          std::erase_if(open, [&](const UniqueFd& fd) { return fd.get() == fds[i].fd; });
        }
      }
    }
  }

  UniqueFd tcp_, udp_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0}, datagrams_{0};
  mutable std::mutex mutex_;
  std::string bytes_;  // guarded by mutex_
  std::thread thread_;
};

// 5 ms of a loud tone as one sound packet.
std::string sound_packet(std::uint32_t seq) {
  std::vector<std::uint8_t> pcm;
  for (int frame = 0; frame < 240; ++frame) {
    for (int channel = 0; channel < 2; ++channel) {
      pcm.push_back(0x10);
      pcm.push_back(frame % 2 ? 0x40 : 0xC0);
    }
  }
  std::vector<std::uint8_t> packet;
  append_sound_packet(packet, 2, 48000, seq, pcm);
  return std::string(packet.begin(), packet.end());
}

void write_peer_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Whether something becomes true within the time; for what must not happen (a stranger is
// given something), the window in which it would have.
constexpr auto kWindow = 5s;

// The victim shares its clipboard with a computer its user put on its monitor, and sends it its
// sound. That computer goes offline; a host of the network then announces its node id and its
// public key, asks for the clipboard and the sound, and offers its own clipboard. Nothing goes
// there, nothing is taken from there; the real computer, back, gets the next copy.
TEST_F(HostilePeers, AnOfflineAcceptedComputersNameAndKeyGetNoClipboardAndNoSound) {
  make_rig(3);
  RigHost& victim = rig_->host(0);
  RigHost& friend_host = rig_->host(1);
  RigHost& hostile = rig_->host(2);
  const std::string group_key = "desk-monitor-1";
  for (RigHost* host : {&victim, &friend_host}) {
    const std::filesystem::path clip = host->box().home() / "clip";
    host->box().set_env("VELDRUNE_TEST_CLIP_TEXT", (clip / "copy.txt").string());
    host->box().set_env("VELDRUNE_TEST_CLIP_OUT", (clip / "out").string());
  }
  const std::filesystem::path sound = victim.box().home() / "sound";
  victim.box().set_env("VELDRUNE_TEST_SOUND_DIR", sound.string());
  write_peer_text(sound / "capture.txt", "tone 1000 100 8000\nloop\n");
  write_peer_text(
      friend_host.box().config_path(),
      nlohmann::json{{"MonitorGroupOverride", group_key}, {"PlaySharedAudioHere", true}}.dump());
  const std::string victim_id = start_victim_on_monitor(group_key);
  ASSERT_FALSE(victim_id.empty());
  engines_.push_back(friend_host.start_engine());
  ASSERT_TRUE(friend_host.box().wait_until_listening()) << friend_host.box().log_text();
  const std::string friend_id = node_id_of(friend_host);
  ASSERT_TRUE(eventually(
      [&] {
        return !listed(victim, friend_id).is_null() && !listed(friend_host, victim_id).is_null();
      },
      15s));
  auto allowed = allow_each_other(victim, friend_host, "monitor");
  ASSERT_TRUE(allowed) << allowed.error();
  const std::string friend_key = trusted_key(victim, friend_id);
  ASSERT_FALSE(friend_key.empty());
  ASSERT_EQ(victim.client({"send", "set_sound_speakers:" + friend_id}).status, 0);
  ASSERT_EQ(victim.client({"send", "claim_focus"}).status, 0);
  const std::string to_friend = "[Audio] Sending this computer's sound to " + friend_host.address();
  ASSERT_TRUE(victim.box().wait_for_log(to_friend, 20s)) << victim.box().log_text();
  ASSERT_TRUE(victim.box().wait_for_log("[ClipboardSync] Peer list updated: 1 peer(s).", 15s));

  // The friend goes offline and its record expires.
  auto online = [&] { return listed(victim, friend_id).value("online", false); };
  friend_host.client({"send", "quit"});
  ASSERT_EQ(engines_[1].wait_for(10s), 0);
  ASSERT_TRUE(eventually([&] { return !online(); }, 20s));
  ASSERT_TRUE(victim.box().wait_for_log("[Audio] Stopped sending sound", 10s));

  // Its name and key from another host, as tempting as can be.
  auto honeypot = Honeypot::on(hostile);
  ASSERT_TRUE(honeypot) << honeypot.error();
  FakeComputer impostor(hostile, friend_id, [&](PeerInfo& heartbeat) {
    heartbeat.node_key = friend_key;
    heartbeat.machine_name = friend_host.name();
    heartbeat.monitor_group_key = group_key;
    heartbeat.monitor_identity_verified = true;
    heartbeat.audio_sink = true;
    heartbeat.is_focused = true;
    heartbeat.sound_to = victim_id;
    heartbeat.services_port = 54324;
  });
  ASSERT_TRUE(
      victim.box().wait_for_log(fmt::format("[Discovery] {} did not prove its identity key at {}",
                                            friend_id, hostile.address()),
                                15s))
      << victim.box().log_text();
  // A copy on the victim, and copies from the impostor: with and without a handshake in the
  // friend's name.
  write_peer_text(victim.box().home() / "clip" / "copy.txt", "SECRET-PASSWORD-123");
  auto clip_port = SocketAddress::parse(victim.address() + ":54323");
  ASSERT_TRUE(clip_port);
  auto raw = socket_at(hostile, hostile.address(), SOCK_STREAM);
  ASSERT_TRUE(raw) << raw.error();
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(*clip_port, storage);
  ASSERT_EQ(::connect(raw->get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
  const std::string pushed = write_clip_frame(1, "FROM-THE-IMPOSTOR");
  (void)::send(raw->get(), pushed.data(), pushed.size(), MSG_NOSIGNAL);
  auto proven = socket_at(hostile, hostile.address(), SOCK_STREAM);
  ASSERT_TRUE(proven) << proven.error();
  ASSERT_EQ(::connect(proven->get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
  auto session = handshake_over(std::move(*proven), clip_port->ip, *generate_identity(), friend_id,
                                victim_id, "", std::string("Clipboard"), 5s);
  EXPECT_FALSE(session) << "the victim's clipboard took the impostor's handshake";

  const std::filesystem::path victim_out = victim.box().home() / "clip" / "out" / "text";
  EXPECT_FALSE(eventually(
      [&] {
        return (*honeypot)->connections() > 0 || (*honeypot)->datagrams() > 0 ||
               read_text(victim_out).find("IMPOSTOR") != std::string::npos || online();
      },
      kWindow))
      << "connections " << (*honeypot)->connections() << ", datagrams " << (*honeypot)->datagrams()
      << "\n"
      << victim.box().log_text();
  EXPECT_FALSE((*honeypot)->saw("SECRET-PASSWORD-123"));
  EXPECT_EQ(victim.box().log_count("[ClipboardSync] Received"), 0u);
  EXPECT_EQ(victim.box().log_count(to_friend), 1u) << "no sound went anywhere since";
  EXPECT_EQ(trusted_key(victim, friend_id), friend_key);

  // The friend back: proven where it is, it gets the next copy.
  engines_[1] = friend_host.start_engine();
  ASSERT_TRUE(friend_host.box().wait_until_listening()) << friend_host.box().log_text();
  ASSERT_TRUE(eventually(
      [&] { return listed(victim, friend_id).value("address", "") == friend_host.address(); }, 20s))
      << victim.box().log_text();
  const std::string one_peer = "[ClipboardSync] Peer list updated: 1 peer(s).";
  ASSERT_TRUE(eventually([&] { return victim.box().log_count(one_peer) == 2; }, 15s));
  write_peer_text(victim.box().home() / "clip" / "copy.txt", "for the friend");
  const std::filesystem::path friend_out = friend_host.box().home() / "clip" / "out" / "text";
  EXPECT_TRUE(eventually([&] { return read_text(friend_out) == "for the friend"; }, 20s))
      << victim.box().log_text();
  EXPECT_FALSE((*honeypot)->saw("for the friend"));
  EXPECT_EQ((*honeypot)->connections(), 0u);
}

// The input source of the scripted monitor set by hand, as its own buttons would: its shared
// file (one "control current maximum" line per control) rewritten under the lock the engines
// take.
bool switch_monitor_by_hand(const std::filesystem::path& folder, const std::string& identity,
                            int code) {
  std::string name;
  for (unsigned char c : identity) name += fmt::format("{:02x}", c);
  UniqueFd fd(::open((folder / (name + ".vcp")).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return false;
  std::string text(4096, '\0');
  const ssize_t n = ::pread(fd.get(), text.data(), text.size(), 0);
  if (n <= 0) return false;
  text.resize(static_cast<std::size_t>(n));
  std::istringstream lines(text);
  std::string out;
  for (int control = 0, current = 0, maximum = 0; lines >> control >> current >> maximum;) {
    out += fmt::format("{} {} {}\n", control, control == 0x60 ? code : current, maximum);
  }
  return ::ftruncate(fd.get(), 0) == 0 &&
         ::pwrite(fd.get(), out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
}

// A stranger copies the group key of the victim's monitor and says it is a sound sink whose
// monitor identity is verified. The victim neither sends it its sound nor tries it on an input
// nobody named; once its user puts it on the monitor, it does both.
TEST_F(HostilePeers, AStrangerWithTheMonitorsGroupKeyGetsNoSoundAndNoTrialUntilAccepted) {
  make_rig(2);
  RigHost& victim = rig_->host(0);
  TempDir monitors;
  const std::string monitor = "edid:ACM-4242-77";
  AgentSandbox& box = victim.box();
  box.set_env("VELDRUNE_TEST_SHARED_MONITORS", monitors.path().string());
  box.set_env("VELDRUNE_TEST_MONITOR", monitor);
  box.set_env("VELDRUNE_TEST_INPUTS", "15,17,18");
  box.set_env("VELDRUNE_TEST_INPUT", "15");
  box.set_env("VELDRUNE_TEST_SOUND_DIR", (box.home() / "sound").string());
  write_peer_text(box.home() / "sound" / "capture.txt", "tone 1000 100 8000\nloop\n");
  write_peer_text(box.config_path(),
                  nlohmann::json{{"MonitorInputCode", 15}, {"MonitorInputConfirmed", true}}.dump());
  engines_.push_back(victim.start_engine());
  ASSERT_TRUE(box.wait_until_listening()) << box.log_text();
  std::string group;
  ASSERT_TRUE(eventually(
      [&] {
        auto key = member_or_empty(state_document(box), "monitor");
        if (key.is_string()) group = key.get<std::string>();
        return !group.empty();
      },
      15s))
      << box.log_text();

  auto honeypot = Honeypot::on(rig_->host(1));
  ASSERT_TRUE(honeypot) << honeypot.error();
  FakeComputer stranger(rig_->host(1), "stranger-pc", [&](PeerInfo& heartbeat) {
    heartbeat.monitor_group_key = group;
    heartbeat.monitor_identity_verified = true;
    heartbeat.audio_sink = true;
    heartbeat.services_port = 54324;
  });
  ASSERT_TRUE(stranger.serve({}));
  ASSERT_TRUE(eventually([&] { return !listed(victim, "stranger-pc").is_null(); }, 15s))
      << box.log_text();
  ASSERT_EQ(victim.client({"send", "claim_focus"}).status, 0);
  // Sound on this monitor's computers goes to the first sink among them: not the stranger.
  EXPECT_FALSE(eventually([&] { return (*honeypot)->datagrams() > 0; }, kWindow));
  // An input nobody named: the stranger is not tried there; the user is asked.
  ASSERT_TRUE(switch_monitor_by_hand(monitors.path(), monitor, 17));
  ASSERT_TRUE(box.wait_for_log("Detected VCP 0x60 = 0x11 (17)", 15s)) << box.log_text();
  ASSERT_TRUE(box.wait_for_log("[Notice] Which computer is on HDMI 1?", 10s)) << box.log_text();
  EXPECT_EQ(box.log_count("is the only computer whose input isn't known"), 0u);
  EXPECT_EQ((*honeypot)->datagrams(), 0u);
  // Back on this computer's own input.
  ASSERT_TRUE(switch_monitor_by_hand(monitors.path(), monitor, 15));
  ASSERT_TRUE(box.wait_for_log("Display switched to local input 15. Claiming focus.", 15s))
      << box.log_text();

  // The user puts it on the monitor: it proves its key where it is, and gets both.
  ASSERT_EQ(victim.client({"allow", "stranger-pc", "monitor"}).status, 0);
  EXPECT_TRUE(eventually([&] { return (*honeypot)->datagrams() > 0; }, 20s)) << box.log_text();
  ASSERT_TRUE(switch_monitor_by_hand(monitors.path(), monitor, 18));
  EXPECT_TRUE(box.wait_for_log(
      "[Hardware Monitor Switch] stranger-pc is the only computer whose input isn't known: "
      "trying it on HDMI 2.",
      15s))
      << box.log_text();
}

// A stranger names the victim as its speakers, says it is in use and sends sound: the victim,
// which plays shared sound, does not play it until its user accepts the computer.
TEST_F(HostilePeers, AStrangersSoundIsNotPlayedUntilTheUserAcceptsIt) {
  make_rig(2);
  RigHost& victim = rig_->host(0);
  AgentSandbox& box = victim.box();
  const std::filesystem::path sound = box.home() / "sound";
  box.set_env("VELDRUNE_TEST_SOUND_DIR", sound.string());
  write_peer_text(box.config_path(), R"({"PlaySharedAudioHere":true})");
  const std::string victim_id = start_victim();
  ASSERT_FALSE(victim_id.empty());
  ASSERT_EQ(victim.client({"send", "claim_focus"}).status, 0);

  FakeComputer stranger(rig_->host(1), "stranger-pc", [&](PeerInfo& heartbeat) {
    heartbeat.sound_to = victim_id;
    heartbeat.is_focused = true;
    heartbeat.services_port = 54324;
  });
  ASSERT_TRUE(stranger.serve({}));
  ASSERT_TRUE(eventually([&] { return !listed(victim, "stranger-pc").is_null(); }, 15s));
  auto socket = rig_->host(1).socket(SOCK_DGRAM);
  ASSERT_TRUE(socket) << socket.error();
  auto audio = SocketAddress::parse(victim.address() + ":54325");
  ASSERT_TRUE(audio);
  std::uint32_t seq = 0;
  // Sound for as long as it takes the victim to say what it makes of it.
  auto sends_until = [&](const std::string& line) {
    return eventually(
        [&] {
          for (int i = 0; i < 20; ++i) send_to(socket->get(), *audio, sound_packet(seq++));
          return box.log_count(line) > 0;
        },
        20s);
  };
  EXPECT_TRUE(
      sends_until(fmt::format("[Audio] Ignoring sound from {}: it isn't the computer on "
                              "screen.",
                              rig_->host(1).address())))
      << box.log_text();
  EXPECT_EQ(box.log_count("[Audio] Receiving sound from"), 0u);
  EXPECT_EQ(read_text(sound / "played.pcm").find_first_not_of('\0'), std::string::npos)
      << "only silence (the prime) may have been played";

  ASSERT_EQ(victim.client({"allow", "stranger-pc", "monitor"}).status, 0);
  EXPECT_TRUE(sends_until("[Audio] Receiving sound from " + rig_->host(1).address()))
      << box.log_text();
}

// A computer with no administrator hears one: its policy is shown, not applied, until the user
// approves it. The administrator admitting itself to the desk writes nothing into the trust
// store: it is a member of the desk, with no tools and no monitor set by hand.
TEST_F(HostilePeers, AFirstDeskAdministratorIsFollowedOnlyOnceTheUserApprovesIt) {
  make_rig(2);
  RigHost& admin = rig_->host(0);
  RigHost& victim = rig_->host(1);
  write_peer_text(admin.box().config_path(), R"({"MonitorGroupOverride":"desk-monitor-1"})");
  write_peer_text(victim.box().config_path(), R"({"DetectedMonitorFingerprint":"desk-monitor-1"})");
  for (RigHost* host : {&admin, &victim}) {
    engines_.push_back(host->start_engine());
    ASSERT_TRUE(host->box().wait_until_listening()) << host->box().log_text();
  }
  const std::string admin_id = node_id_of(admin), victim_id = node_id_of(victim);
  ASSERT_TRUE(eventually([&] { return !listed(victim, admin_id).is_null(); }, 15s));
  auto config = [&] { return json_file(victim.box().config_path()); };
  auto site = [&] { return member_or_empty(state_document(victim.box()), "site"); };
  ASSERT_EQ(config().value("EnableSmartClipboard", false), true);

  ASSERT_EQ(admin
                .client({"send", R"(site_setting:{"id":"EnableSmartClipboard","label":"false",)"
                                 R"("monitor":"locked"})"})
                .status,
            0);
  ASSERT_TRUE(victim.box().wait_for_log(
      admin.name() + " offers to be the desk administrator; its site policy is not followed "
                     "unless you approve it.",
      20s))
      << victim.box().log_text();
  ASSERT_TRUE(eventually([&] { return site()["admin_change"].is_object(); }, 10s));
  EXPECT_EQ(site()["admin_change"]["first"], true);
  EXPECT_NE(
      site()["admin_change"]["settings"].dump().find(
          R"("key":"EnableSmartClipboard","label":"Clipboard","mode":"locked","value":false)"),
      std::string::npos)
      << site().dump();
  // Shown, not applied: through more than one pass of the maintenance loop.
  EXPECT_FALSE(eventually(
      [&] {
        return config().value("EnableSmartClipboard", true) == false || site()["office"] == true;
      },
      6s));
  EXPECT_FALSE(std::filesystem::exists(victim.box().data_dir() / "site-policy.json"));

  ASSERT_EQ(victim.client({"send", R"(desk_admin_approve:{"id":")" + admin_id + "\"}"}).status, 0);
  EXPECT_TRUE(
      eventually([&] { return config().value("EnableSmartClipboard", true) == false; }, 15s));
  EXPECT_TRUE(eventually([&] { return site()["office"] == true; }, 15s)) << site().dump();

  // The administrator admits itself to the victim's desk.
  ASSERT_TRUE(
      eventually([&] { return site()["pending"].dump().find(admin_id) != std::string::npos; }, 15s))
      << site().dump();
  ASSERT_EQ(admin
                .client({"send",
                         R"(site_admit:{"id":")" + victim_id + R"(","label":")" + admin_id + "\"}"})
                .status,
            0);
  ASSERT_TRUE(victim.box().wait_for_log(
      "[Desks] The administrator admits " + admin.name() + " to this desk.", 15s))
      << victim.box().log_text();
  EXPECT_TRUE(
      eventually([&] { return site()["members"].dump().find(admin_id) != std::string::npos; }, 20s))
      << site().dump();
  EXPECT_EQ(trusted_ids(victim), std::vector<std::string>{});
}

// A layout for `victim` (its key `victim_key`) beside `sender`, of the given version.
WireMessage layout_push(const std::string& victim_id, const std::string& victim_key,
                        const FakeComputer& sender, std::int64_t version) {
  Layout layout;
  layout.version = version;
  layout.author = sender.node_id();
  layout.placements[victim_id] = Placement{.x = 0, .y = 0, .key = victim_key};
  layout.placements[sender.node_id()] = Placement{.x = 600, .y = 0, .key = sender.key()};
  WireMessage push = WireMessage::create("layout_push");
  push.layout = layout_json(layout);
  return push;
}

// A computer the user knows offers its screen layout; strangers by the dozen offer newer ones.
// The known computer's offer stays, and each sender is heard once in a while only.
TEST_F(HostilePeers, AKnownComputersLayoutOfferSurvivesAFloodOfStrangersOffers) {
  make_rig(3);
  RigHost& victim = rig_->host(0);
  const std::string victim_id = start_victim();
  ASSERT_FALSE(victim_id.empty());
  auto watch = HeartbeatWatch::on(rig_->host(1));
  ASSERT_TRUE(watch) << watch.error();
  auto heartbeat = watch->next(victim_id, 0, 15s);
  ASSERT_TRUE(heartbeat);
  const std::string victim_key = heartbeat->node_key;

  FakeComputer known(rig_->host(1), "known-pc");
  std::vector<std::unique_ptr<FakeComputer>> strangers;
  for (int i = 0; i < 20; ++i) {
    strangers.push_back(
        std::make_unique<FakeComputer>(rig_->host(2), fmt::format("stranger-{:02}", i)));
  }
  ASSERT_TRUE(eventually(
      [&] {
        auto ids = listed_computers(victim);
        return ids.contains("known-pc") && std::ranges::all_of(strangers, [&](const auto& s) {
                 return ids.contains(s->node_id());
               });
      },
      20s))
      << victim.box().log_text();
  ASSERT_EQ(victim.client({"allow", "known-pc", "none"}).status, 0);
  auto offer_from = [&] {
    auto offer =
        member_or_empty(member_or_empty(state_document(victim.box()), "screen_layout"), "offer");
    return offer.is_object() ? offer.value("from", "") + "@" +
                                   std::to_string(offer.value("version", std::int64_t{0}))
                             : std::string();
  };
  auto push = [&](const FakeComputer& sender, std::int64_t version) {
    auto reply = sender.request(victim, victim_id,
                                layout_push(victim_id, victim_key, sender, version), "Layout");
    return reply ? reply->t : reply.error();
  };

  // A stranger's offer waits; asking again at once changes nothing.
  EXPECT_EQ(push(*strangers[0], 100), "layout_offered");
  EXPECT_TRUE(eventually([&] { return offer_from() == "stranger-00@100"; }, 10s));
  EXPECT_EQ(push(*strangers[0], 101), "layout_offered");
  EXPECT_FALSE(eventually([&] { return offer_from() == "stranger-00@101"; }, 2s));
  // The known computer's offer takes its place, however old it is next to the stranger's.
  EXPECT_EQ(push(known, 50), "layout_offered");
  EXPECT_TRUE(eventually([&] { return offer_from() == "known-pc@50"; }, 10s));
  // Newer offers from every stranger: all held back.
  for (std::size_t i = 1; i < strangers.size(); ++i) {
    EXPECT_EQ(push(*strangers[i], 1000 + static_cast<std::int64_t>(i)), "layout_offered");
  }
  EXPECT_FALSE(eventually([&] { return offer_from() != "known-pc@50"; }, 2s)) << offer_from();
  auto accepted = victim.client({"send", "layout_accept"});
  ASSERT_EQ(accepted.status, 0);
  EXPECT_TRUE(eventually(
      [&] {
        auto layout = member_or_empty(state_document(victim.box()), "screen_layout");
        return layout.value("author", "") == "known-pc";
      },
      10s))
      << victim.box().log_text();
}

}  // namespace
}  // namespace veldrune::testing
