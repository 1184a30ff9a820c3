#include "daemon/sharing/ssh_exchange.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/peer_client.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;

std::string ssh_string(std::string_view s) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + std::string(s);
}

std::string key_blob(std::string_view type, char fill) {
  return ssh_string(type) + ssh_string(std::string(32, fill));
}

std::string key_line(std::string_view type, char fill) {
  return std::string(type) + " " + base64_encode(key_blob(type, fill));
}

std::string ed_key(char fill = 'k') { return key_line("ssh-ed25519", fill); }

// One computer's SSH sharing in a temporary folder, on, with a key pair already made.
struct ExchangeSide {
  TempDir dir;
  std::vector<std::string> lines;
  std::atomic<int> changes{0};
  std::shared_ptr<SshSharing> sharing;

  explicit ExchangeSide(std::string machine, char key_fill = 'k') {
    sharing = load_ssh_sharing(dir / "data", dir / "home", dir / "etc-ssh", "ann",
                               [this](const std::string& line) { lines.push_back(line); });
    sharing->settings.ssh_port = closed_port();
    sharing->machine_name = std::move(machine);
    sharing->enabled = true;
    sharing->on_change = [this] { ++changes; };
    const fs::path key = sharing->settings.ssh_dir / "veldrune_ed25519";
    EXPECT_TRUE(write_file_atomic(key, "secret"));
    EXPECT_TRUE(write_file_atomic(fs::path(key.string() + ".pub"), ed_key(key_fill) + " c\n"));
  }
  static std::uint16_t closed_port() {
    auto listener = listen_tcp(SocketAddress{IpAddress::loopback_v4(), 0});
    return listener ? listener->second : 1;
  }
};

WireMessage hello_from(std::string user, std::string key = ed_key()) {
  WireMessage m = WireMessage::create("ssh");
  m.machine = "  Peer Box  ";
  m.user = std::move(user);
  m.key = std::move(key);
  m.os = "linux";
  return m;
}

TEST(SshExchange, AcceptChecksAndStores) {
  struct Case {
    WireMessage message;
    std::optional<std::string> error;
  };
  WireMessage no_key = hello_from("ann");
  no_key.key.reset();
  std::vector<Case> cases = {
      {hello_from("John Smith"), std::nullopt},
      {hello_from("_x.y-z"), std::nullopt},
      {hello_from("ann", "ssh-dss AAAA"), "invalid public key"},
      {no_key, "invalid public key"},
      {hello_from("John "), "invalid user name"},
      {hello_from("-john"), "invalid user name"},
      {hello_from(""), "invalid user name"},
      {hello_from(std::string(65, 'a')), "invalid user name"},
      {hello_from("ann\n"), "invalid user name"},
  };
  for (const auto& c : cases) {
    ExchangeSide side("Here");
    EXPECT_EQ(accept_ssh_info(*side.sharing, "N1", IpAddress::v4(10, 0, 0, 9), c.message), c.error)
        << c.message.user.value_or("<none>");
  }

  ExchangeSide side("Here");
  WireMessage m = hello_from("ann");
  m.key = ed_key() + " a comment";
  m.host_keys = {"junk"};
  for (char fill = 'a'; fill < 'a' + 10; ++fill) m.host_keys->push_back(ed_key(fill));
  m.ssh_port = 70000;
  m.os = "Windows";
  ASSERT_EQ(accept_ssh_info(*side.sharing, "N1", IpAddress::v4(10, 0, 0, 9), m), std::nullopt);
  const SshPeer* peer = find_ssh_peer_record(side.sharing->peers, "n1");
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->machine, "Peer Box");
  EXPECT_EQ(peer->alias, "peer-box");
  EXPECT_EQ(peer->key, ed_key());
  ASSERT_EQ(peer->host_keys.size(), 8u);
  EXPECT_EQ(peer->host_keys.front(), ed_key('a'));
  EXPECT_EQ(peer->host_keys.back(), ed_key('h'));
  EXPECT_EQ(peer->port, 22);
  EXPECT_TRUE(peer->server_ready);
  EXPECT_EQ(peer->os, "");
  EXPECT_EQ(peer->address, "10.0.0.9");
  EXPECT_GT(peer->seen_utc, 0);

  // Port 0: the default port, no server; a blank machine name: the node id.
  m.ssh_port = 0;
  m.machine = " ";
  ASSERT_EQ(accept_ssh_info(*side.sharing, "N1", IpAddress::v4(10, 0, 0, 9), m), std::nullopt);
  EXPECT_FALSE(side.sharing->peers[0].peer.server_ready);
  EXPECT_EQ(side.sharing->peers[0].peer.port, 22);
  EXPECT_EQ(side.sharing->peers[0].peer.machine, "N1");

  // Saved as it was stored.
  auto saved = read_file(ssh_state_path(side.dir / "data"));
  ASSERT_TRUE(saved);
  auto state = read_ssh_state(*saved);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->peers, side.sharing->peers);

  side.sharing->enabled = false;
  EXPECT_EQ(accept_ssh_info(*side.sharing, "N2", IpAddress::v4(10, 0, 0, 9), m), "ssh off");
  EXPECT_EQ(side.sharing->peers.size(), 1u);
}

// ---- over a real peer session ----

struct Network {
  std::shared_ptr<const Identity> asking_identity = generate_identity();
  std::shared_ptr<const Identity> answering_identity = generate_identity();
  std::shared_ptr<PeerServices> services;
  std::optional<PeerListener> listener;

  Network(std::weak_ptr<SshSharing> answering, AccessBits grant) {
    services = PeerServices::create(
        "NODE-B", answering_identity,
        [](const IpAddress& ip, const std::optional<std::string>&,
           const std::optional<std::string>&) { return ip == IpAddress::loopback_v4(); },
        [grant](const std::string&, const std::string&, const IpAddress&) { return grant; });
    register_ssh_handler(*services, std::move(answering));
    auto bound = services->listen(0, {});
    if (bound) listener.emplace(std::move(*bound));
  }
  SshSessionOpener opener() {
    return [this](const std::string& node_id, const SocketAddress& address)
               -> std::expected<std::unique_ptr<PeerSession>, std::string> {
      return open_peer_session(address.ip, address.port, *asking_identity, "NODE-A", node_id,
                               public_key_text(*answering_identity), milliseconds(5000));
    };
  }
  SocketAddress address() const { return {IpAddress::loopback_v4(), listener->port()}; }
  ~Network() {
    listener.reset();
    services->wait_for_no_sessions(milliseconds(5000));
  }
};

void start_exchange(ExchangeSide& asking) {
  std::lock_guard lock(asking.sharing->mutex);
  asking.sharing->in_progress.insert(ssh_node_key("NODE-B"));
}

TEST(SshExchange, BothSidesStoreEachOther) {
  ExchangeSide asking("Asker", 'a');
  ExchangeSide answering("Answerer", 'b');
  Network net(answering.sharing, kAccessTools);
  ASSERT_TRUE(net.listener);
  start_exchange(asking);
  ssh_peer_exchange("NODE-B", "Answerer", net.address(), asking.sharing, net.opener());

  ASSERT_EQ(asking.sharing->peers.size(), 1u) << (asking.lines.empty() ? "" : asking.lines[0]);
  EXPECT_EQ(asking.sharing->peers[0].node_id, "NODE-B");
  EXPECT_EQ(asking.sharing->peers[0].peer.key, ed_key('b'));
  EXPECT_EQ(asking.sharing->peers[0].peer.alias, "answerer");
  EXPECT_EQ(asking.sharing->peers[0].peer.os, "linux");
  EXPECT_EQ(asking.lines, std::vector<std::string>{"[SSH] Exchanged keys with Answerer"});
  EXPECT_TRUE(asking.sharing->in_progress.empty());
  EXPECT_EQ(asking.changes, 1);
  auto config = read_file(asking.sharing->settings.ssh_dir / "config");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("Host answerer\n    HostName 127.0.0.1\n"), std::string::npos);

  // The answering side stored the asker under the node id its session proved.
  net.services->wait_for_no_sessions(milliseconds(5000));
  std::lock_guard lock(answering.sharing->mutex);
  ASSERT_EQ(answering.sharing->peers.size(), 1u);
  EXPECT_EQ(answering.sharing->peers[0].node_id, "NODE-A");
  EXPECT_EQ(answering.sharing->peers[0].peer.key, ed_key('a'));
  EXPECT_EQ(answering.changes, 1);
}

TEST(SshExchange, RefusalsBecomeProblemTexts) {
  struct Case {
    bool answering_on;
    AccessBits grant;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {false, kAccessTools, "SSH is off there"},
      {true, kAccessLayout, "Not allowed there"},
  };
  for (const auto& c : cases) {
    ExchangeSide asking("Asker", 'a');
    ExchangeSide answering("Answerer", 'b');
    answering.sharing->enabled = c.answering_on;
    Network net(answering.sharing, c.grant);
    ASSERT_TRUE(net.listener);
    SshPeer old;
    old.machine = "Answerer";
    upsert_ssh_peer(asking.sharing->peers, "NODE-B", old);
    start_exchange(asking);
    const auto before = std::chrono::steady_clock::now();
    ssh_peer_exchange("NODE-B", "Answerer", net.address(), asking.sharing, net.opener());

    std::lock_guard lock(asking.sharing->mutex);
    EXPECT_EQ(asking.sharing->status[ssh_node_key("NODE-B")], c.problem);
    EXPECT_EQ(asking.lines,
              std::vector<std::string>{"[SSH] Key exchange with Answerer failed: " + c.problem});
    // Tried again a minute later instead of ten.
    EXPECT_LT(asking.sharing->attempts[ssh_node_key("NODE-B")], before);
    EXPECT_EQ(asking.sharing->peers[0].peer, old);  // the old record stays
    EXPECT_TRUE(asking.sharing->in_progress.empty());
    EXPECT_EQ(asking.changes, 1);
  }
}

// ---- host keys ----

// An SSH server on 127.0.0.1 that answers each probe by the host key type it asks for:
// a key exchange reply for ssh-ed25519, a disconnect for ECDSA, nothing for the rest.
class FakeSshServer {
 public:
  explicit FakeSshServer(int connections) {
    auto bound = listen_tcp({IpAddress::loopback_v4(), 0});
    if (!bound) std::abort();
    port_ = bound->second;
    thread_ = std::thread([this, fd = std::move(bound->first), connections] {
      for (int i = 0; i < connections; ++i) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return;
        UniqueFd c(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        set_socket_timeouts(c.get(), milliseconds(3000));
        serve(c.get());
      }
    });
  }
  ~FakeSshServer() { thread_.join(); }
  std::uint16_t port() const { return port_; }

 private:
  static std::optional<std::string> read_n(int fd, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t done = 0; done < n;) {
      ssize_t got = ::recv(fd, out.data() + done, n - done, 0);
      if (got <= 0) return std::nullopt;
      done += static_cast<std::size_t>(got);
    }
    return out;
  }
  static std::uint32_t u32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[at + 3])};
  }
  static std::optional<std::string> read_payload(int fd) {
    auto head = read_n(fd, 5);
    if (!head) return std::nullopt;
    const std::uint32_t length = u32(*head, 0);
    if ((length + 4) % 8 != 0) return std::nullopt;  // the probe pads to whole blocks
    auto rest = read_n(fd, length - 1);
    if (!rest) return std::nullopt;
    return rest->substr(0, rest->size() - static_cast<unsigned char>((*head)[4]));
  }
  static void send_payload(int fd, const std::string& payload) {
    std::string packet = ssh_string(std::string(1, '\x06') + payload + std::string(6, '\0'));
    (void)::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  }
  void serve(int fd) {
    const std::string greeting = "Welcome\xff\r\nSSH-2.0-Fake\r\n";
    (void)::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    std::string line;
    char ch = 0;
    while (::recv(fd, &ch, 1, 0) == 1 && ch != '\n') line += ch;
    if (line != "SSH-2.0-VeldruneProbe_1.0\r") return;
    auto kexinit = read_payload(fd);
    auto ecdh = read_payload(fd);
    if (!kexinit || !ecdh || (*kexinit)[0] != 20 || (*ecdh)[0] != 30) return;
    const std::uint32_t kex_len = u32(*kexinit, 17);
    const std::size_t at = 17 + 4 + kex_len;
    const std::string type = kexinit->substr(at + 4, u32(*kexinit, at));
    if (ecdh->size() != 1 + 4 + 65 || (*ecdh)[5] != 4) return;
    send_payload(fd, std::string(1, '\x02'));  // an ignore message comes first
    if (type == "ssh-ed25519") {
      send_payload(fd, "\x1f" + ssh_string(key_blob("ssh-ed25519", 'h')) + ssh_string("Q"));
    } else if (type.starts_with("ecdsa")) {
      send_payload(fd, std::string(1, '\x01'));
    }
  }

  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(SshHostKeys, ProbeReadsTheKeyTheServerPresents) {
  FakeSshServer server(3);
  EXPECT_EQ(probe_host_key(server.port(), "ssh-ed25519"), ed_key('h'));
  EXPECT_EQ(probe_host_key(server.port(), "ecdsa-sha2-nistp256"), std::nullopt);
  EXPECT_EQ(probe_host_key(server.port(), "rsa-sha2-512"), std::nullopt);
}

TEST(SshHostKeys, FilesFirstThenProbedAndCached) {
  ExchangeSide side("Here");
  const fs::path etc = side.dir / "etc-ssh";
  ASSERT_TRUE(write_file_atomic(etc / "ssh_host_ed25519_key.pub", ed_key('e') + " root@here\n"));
  ASSERT_TRUE(write_file_atomic(etc / "ssh_host_rsa_key", "private"));
  ASSERT_TRUE(write_file_atomic(etc / "ssh_host_dsa_key.pub", key_line("ssh-dss", 'd')));
  EXPECT_EQ(own_host_keys(*side.sharing), std::vector<std::string>{ed_key('e')});

  fs::remove(etc / "ssh_host_ed25519_key.pub");
  EXPECT_TRUE(own_host_keys(*side.sharing).empty());  // no files and no server
  {
    FakeSshServer server(4);  // the listening check, then one probe per type
    side.sharing->settings.ssh_port = server.port();
    EXPECT_EQ(own_host_keys(*side.sharing), std::vector<std::string>{ed_key('h')});
  }
  EXPECT_EQ(own_host_keys(*side.sharing), std::vector<std::string>{ed_key('h')});  // cached

  const WireMessage hello = ssh_hello(*side.sharing);
  EXPECT_EQ(hello.t, "ssh");
  EXPECT_EQ(hello.machine, "Here");
  EXPECT_EQ(hello.user, "ann");
  EXPECT_EQ(hello.key, ed_key());
  EXPECT_EQ(hello.ssh_port, 0);  // the fake server has gone
  EXPECT_EQ(hello.os, side.sharing->settings.os);
}

}  // namespace
}  // namespace veldrune
