// Signed discovery messages reaching a real engine over the wire: a made-up computer in a
// second namespace announces itself with its own key, then sends signed messages that the
// engine must accept once and refuse when replayed, stale, signed by another key or altered
// (an echo of an accepted message, as a broadcast arrives once per broadcast address, is
// refused without a line); and a flood of malformed datagrams must not stop the engine's
// listener.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <stop_token>
#include <thread>

#include "core/discovery/heartbeat.hpp"
#include "core/net.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/signed_messages.hpp"
#include "core/text_parts.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kDiscoveryPort = 54321;
constexpr const char* kPeerId = "made-up-peer";

std::expected<SocketAddress, std::string> address_of(const std::string& ip, std::uint16_t port) {
  auto parsed = SocketAddress::parse(fmt::format("{}:{}", ip, port));
  if (!parsed) return std::unexpected("cannot read " + ip);
  return *parsed;
}

bool send_datagram(int fd, const SocketAddress& to, std::string_view bytes) {
  sockaddr_storage storage{};
  socklen_t length = to_sockaddr(to, storage);
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&storage),
                  length) == static_cast<ssize_t>(bytes.size());
}

// A computer that exists only as datagrams sent from host 1's namespace: it announces itself
// every 500 ms (records expire after 8 s of silence) and signs with its own identity.
class MadeUpComputer {
 public:
  MadeUpComputer(UniqueFd socket, SocketAddress engine, std::string node_id = kPeerId)
      : socket_(std::move(socket)), engine_(engine), node_id_(std::move(node_id)) {
    announcer_ = std::jthread([this](std::stop_token stop) {
      std::mutex lock;
      std::condition_variable_any cv;
      std::unique_lock held(lock);
      while (!stop.stop_requested()) {
        announce();
        cv.wait_for(held, stop, 500ms, [] { return false; });
      }
    });
  }

  const Identity& identity() const { return *identity_; }
  std::shared_ptr<const Identity> identity_ptr() const { return identity_; }

  void announce() const {
    PeerInfo heartbeat = default_heartbeat(utc_now_ticks());
    heartbeat.node_id = node_id_;
    heartbeat.machine_name = "made-up";
    heartbeat.node_key = public_key_text(*identity_);
    send(fitted_heartbeat_text(heartbeat));
  }

  bool send(std::string_view bytes) const { return send_datagram(socket_.get(), engine_, bytes); }

 private:
  const std::shared_ptr<const Identity> identity_ = generate_identity();
  const UniqueFd socket_;
  const SocketAddress engine_;
  const std::string node_id_;
  std::jthread announcer_;  // last: stopped and joined before the socket closes
};

// A "port_empty" message as the computer named `from` would broadcast it, signed by `key` at
// `now_ms`.
std::string port_empty(const std::shared_ptr<const Identity>& key, std::int64_t now_ms,
                       std::int64_t code, const std::string& from = kPeerId) {
  MessageSigner signer(from, key, [now_ms] { return now_ms; });
  return json_to_text(sign_peer_message(signer, J::object()
                                                    .f("message_type", "port_empty")
                                                    .f("group", "desk-monitor")
                                                    .f("code", code)
                                                    .f("empty", false)));
}

class SignedMessagesOverTheWire : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = Rig::create(2);
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    engine_ = host().start_engine();
    ASSERT_TRUE(host().box().wait_until_listening()) << host().box().log_text();
    auto socket = rig_->host(1).socket(SOCK_DGRAM);
    ASSERT_TRUE(socket) << socket.error();
    auto engine = address_of(host().address(), kDiscoveryPort);
    ASSERT_TRUE(engine) << engine.error();
    engine_address_ = *engine;
    peer_ = std::make_unique<MadeUpComputer>(std::move(*socket), engine_address_);
    ASSERT_TRUE(eventually([&] { return listed_computers(host()).contains(kPeerId); }, 15s))
        << host().box().log_text();
    // Port and focus messages count only from a computer the user put on this monitor.
    auto allowed = host().client({"allow", kPeerId, "monitor"});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    ASSERT_TRUE(eventually(
        [&] {
          return read_text(host().box().data_dir() / "trusted-computers.json").find(kPeerId) !=
                 std::string::npos;
        },
        10s));
  }

  void TearDown() override {
    peer_.reset();
    if (engine_.started() && engine_.running()) {
      host().client({"send", "quit"});
      engine_.wait_for(10s);
    }
  }

  RigHost& host() { return rig_->host(0); }

  // A socket of host 1 sending from an extra address of its network, 10.231.1.{100 + n}.
  UniqueFd extra_sender(int n) {
    std::string address = fmt::format("10.231.1.{}", 100 + n);
    EXPECT_EQ(
        run_ip({"-n", rig_->host(1).netns(), "addr", "add", address + "/24", "dev", "eth0"}).status,
        0);
    auto socket = rig_->host(1).socket(SOCK_DGRAM);
    EXPECT_TRUE(socket) << socket.error();
    if (!socket) return UniqueFd();
    auto local = address_of(address, 0);
    EXPECT_TRUE(local);
    sockaddr_storage storage{};
    socklen_t length = to_sockaddr(*local, storage);
    EXPECT_EQ(::bind(socket->get(), reinterpret_cast<sockaddr*>(&storage), length), 0);
    return std::move(*socket);
  }

  // The refusal lines the engine has logged so far.
  std::vector<std::string> refusals() const {
    std::vector<std::string> lines;
    const std::string log = rig_->host(0).box().log_text();
    for (auto line : text_lines(log)) {
      auto at = line.find("[Discovery] Refused a ");
      if (at != std::string_view::npos) lines.emplace_back(line.substr(at));
    }
    return lines;
  }

  // Sends the message from `sender`, then from the same socket a marker the engine refuses
  // with a line of its own (a sender it never heard of, named once), so that line says the
  // engine has handled the message. The refusal lines the message caused.
  std::vector<std::string> refusals_caused_by(const MadeUpComputer& sender,
                                              std::string_view message) {
    const std::string marker_sender = fmt::format("marker-{}", ++markers_);
    const std::string marker_line = "[Discovery] Refused a port_empty message from " +
                                    marker_sender + ": sender not discovered";
    std::size_t before = refusals().size();
    EXPECT_TRUE(sender.send(message));
    EXPECT_TRUE(sender.send(port_empty(sender.identity_ptr(), now_unix_ms(), 0, marker_sender)));
    std::vector<std::string> lines;
    std::size_t marked_at = 0;
    bool marked = eventually(
        [&] {
          lines = refusals();
          for (std::size_t i = before; i < lines.size(); ++i) {
            if (lines[i] == marker_line) {
              marked_at = i;
              return true;
            }
          }
          return false;
        },
        10s);
    EXPECT_TRUE(marked) << host().box().log_text();
    if (!marked) return {"(the marker was never refused)"};
    return {lines.begin() + static_cast<std::ptrdiff_t>(before),
            lines.begin() + static_cast<std::ptrdiff_t>(marked_at)};
  }

  std::unique_ptr<Rig> rig_;
  Child engine_;
  SocketAddress engine_address_;
  std::unique_ptr<MadeUpComputer> peer_;
  int markers_ = 0;
};

TEST_F(SignedMessagesOverTheWire, AcceptedOnceAndRefusedWhenReplayedStaleForeignOrAltered) {
  const std::int64_t now = now_unix_ms();
  // A second computer on the LAN that repeats what it hears.
  MadeUpComputer replayer(extra_sender(0), engine_address_, "replaying-peer");
  ASSERT_TRUE(eventually([&] { return listed_computers(host()).contains("replaying-peer"); }, 15s))
      << host().box().log_text();

  const std::string first = port_empty(peer_->identity_ptr(), now, 3);
  const std::string second = port_empty(peer_->identity_ptr(), now, 4);
  EXPECT_EQ(refusals_caused_by(*peer_, first), std::vector<std::string>{})
      << host().box().log_text();
  EXPECT_EQ(refusals_caused_by(*peer_, second), std::vector<std::string>{});
  // Arriving again from the same address, as a broadcast does through each broadcast address,
  // it is refused without a line.
  EXPECT_EQ(refusals_caused_by(*peer_, second), std::vector<std::string>{});
  // Repeated from another address, it is a replay; only a remembered, that is accepted,
  // signature is refused so.
  EXPECT_EQ(refusals_caused_by(replayer, first),
            std::vector<std::string>{"[Discovery] Refused a port_empty message from " +
                                     std::string(kPeerId) + ": already accepted (replay)"});

  nlohmann::json altered = nlohmann::json::parse(port_empty(peer_->identity_ptr(), now, 5));
  altered["code"] = 6;
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"31 s old", port_empty(peer_->identity_ptr(), now - 31'000, 7), "more than 30 s from now"},
      {"signed by another key", port_empty(generate_identity(), now, 8),
       "signature does not verify"},
      {"a member changed after signing", altered.dump(), "signature does not verify"},
  };
  for (const Case& c : cases) {
    auto lines = refusals_caused_by(*peer_, c.text);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with("[Discovery] Refused a port_empty message from " +
                                     std::string(kPeerId) + ": "))
        << c.name << ": " << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.name << ": " << lines[0];
  }
  EXPECT_EQ(host().client({"send", "quit"}).status, 0);
  EXPECT_EQ(engine_.wait_for(10s), 0);
}

// Datagrams nobody should ever act on: not JSON, not objects, too large, too deep, mistyped.
std::vector<std::string> garbage_datagrams(std::mt19937& random) {
  std::vector<std::string> out = {
      "[1,2,3]",
      "null",
      "\"text\"",
      R"({"message_type":5})",
      R"({"message_type":"heartbeat","node_id":7})",
      R"({"message_type":"heartbeat","node_id":"x","input_port":"many"})",
      R"({"message_type":"port_set","from":"x","ts":"soon","sig":1})",
      R"({"message_type":"focus_claim","claimer_node_id":[],"ts":1e400})",
      std::string(4000, '[') + std::string(4000, ']'),
      std::string(9000, '{'),
      "{\"message_type\":\"port_set\",\"from\":\"\xff\xfe\",\"sig\":\"\"}",
  };
  std::string noise(1 + random() % 1400, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  out.push_back(noise);
  return out;
}

TEST_F(SignedMessagesOverTheWire, FloodOfMalformedDatagramsLeavesTheEngineWorking) {
  // Twenty senders of 100 datagrams each: within the per-address budget, so the listener
  // really reads and parses them rather than dropping them unread.
  std::vector<UniqueFd> senders;
  for (int i = 0; i < 20; ++i) {
    senders.push_back(extra_sender(i));
    ASSERT_TRUE(senders.back()) << i;
  }
  std::mt19937 random(20240611);
  std::size_t sent = 0;
  for (int round = 0; round < 100; ++round) {
    auto datagrams = garbage_datagrams(random);
    for (std::size_t i = 0; i < senders.size(); ++i) {
      send_datagram(senders[i].get(), engine_address_, datagrams[(round + i) % datagrams.size()]);
      ++sent;
    }
    std::this_thread::sleep_for(5ms);  // within the receive buffer
  }
  EXPECT_EQ(sent, 2000u);
  // From the known computer's own address, malformed signed kinds reach the checker.
  for (int i = 0; i < 5; ++i) {
    auto lines = refusals_caused_by(
        *peer_, R"({"message_type":"port_set","from":"made-up-peer","ts":"x","sig":"y"})");
    ASSERT_EQ(lines.size(), 1u) << i;
    EXPECT_NE(lines[0].find("no integer \"ts\""), std::string::npos) << lines[0];
  }

  EXPECT_TRUE(engine_.running());
  // The listener still handles messages: a good one is taken, and the marker after it refused.
  EXPECT_EQ(refusals_caused_by(*peer_, port_empty(peer_->identity_ptr(), now_unix_ms(), 9)),
            std::vector<std::string>{});
  EXPECT_TRUE(listed_computers(host()).contains(kPeerId));
  for (const auto& id : listed_computers(host())) EXPECT_EQ(id, kPeerId);
  EXPECT_EQ(host().client({"status"}).status, 0);
  EXPECT_EQ(host().client({"send", "quit"}).status, 0);
  EXPECT_EQ(engine_.wait_for(10s), 0);
}

}  // namespace
}  // namespace veldrune::testing
