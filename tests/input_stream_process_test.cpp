// Keys and pointer motion typed on one computer drive another: engines on the scripted test
// platform, each in its own network namespace on one bridge, hand the keyboard and mouse over
// with a signed focus claim and carry the input as authenticated UDP packets. What must not
// get through (a computer not accepted, a setting that is off, an old or repeated packet, a
// datagram without tag) is dropped with its reason in the input trace.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <string_view>

#include "core/input/input_packet.hpp"
#include "tests/harness/input_hosts.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStreamLimit = 20s;

// A datagram socket in a host's namespace, with the port it sends from.
struct Sender {
  explicit Sender(const RigHost& host) {
    auto made = host.socket(SOCK_DGRAM);
    EXPECT_TRUE(made) << made.error();
    if (!made) return;
    fd = std::move(*made);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t n = sizeof any;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&any), &n);
    port = ntohs(any.sin_port);
  }
  void send(const std::vector<std::uint8_t>& bytes, const RigHost& to) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDefaultInputPort);
    ::inet_pton(AF_INET, to.address().c_str(), &a.sin_addr);
    ::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

// The fake injector's lines "inject type=T vk=V dx=X ..." as (type, vk, dx).
struct Injected {
  int type, vk, dx;
};
std::vector<Injected> injected(const AgentSandbox& box) {
  constexpr std::string_view kMark = "[FakePlatform] inject ";
  std::vector<Injected> out;
  for (const std::string& l : lines_with(box.log_text(), std::string(kMark))) {
    Injected e{};
    const char* fields = l.c_str() + l.find(kMark) + kMark.size();
    if (std::sscanf(fields, "type=%d vk=%d dx=%d", &e.type, &e.vk, &e.dx) == 3) out.push_back(e);
  }
  return out;
}

// Turns the setting on or off and waits until config.json holds it.
bool accept_keyboard(const RigHost& host, bool on) {
  if (host.client({"send", fmt::format("set_accept_keyboard:{}", on)}).status != 0) return false;
  std::string written = fmt::format("\"AllowRemoteKeyboardControl\": {}", on);
  return eventually(
      [&] { return read_text(host.box().config_path()).find(written) != std::string::npos; },
      kStreamLimit);
}

TEST(InputStreamProcess, TwoComputersShareAKeyboardAndStrangersAreDropped) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  auto rig = Rig::create(3);
  ASSERT_TRUE(rig) << rig.error();
  InputHost a = prepare_input_host((*rig)->host(0), "computer-1-aaaaaa");
  InputHost b = prepare_input_host((*rig)->host(1), "computer-2-bbbbbb");
  InputHost c = prepare_input_host((*rig)->host(2), "computer-3-cccccc");
  // A and B trust each other and share one layout; C trusts B and places itself beside B,
  // but B knows nothing of C.
  write_trusted(a, {&b});
  write_trusted(b, {&a});
  write_trusted(c, {&b});
  write_layout(a, {&a, &b});
  write_layout(b, {&a, &b});
  write_layout(c, {&b, &c});
  std::vector<Child> engines;
  for (InputHost* h : {&a, &b, &c}) {
    AgentSandbox& box = h->host->box();
    box.set_env("VELDRUNE_TRACE_INPUT", "1");
    box.set_env("VELDRUNE_TEST_CAPTURE_FILE", (box.home() / "capture.txt").string());
    engines.push_back(h->host->start_engine());
  }
  AgentSandbox& at_a = a.host->box();
  AgentSandbox& at_b = b.host->box();
  AgentSandbox& at_c = c.host->box();
  for (AgentSandbox* box : {&at_a, &at_b, &at_c}) {
    ASSERT_TRUE(box->wait_until_listening()) << box->log_text();
  }
  EXPECT_NE(at_b.log_text().find("[Input trace] Warning: this log now holds every key typed"),
            std::string::npos);
  ASSERT_TRUE(at_a.wait_for_log("Peer computer-2 at", kStreamLimit)) << at_a.log_text();
  ASSERT_TRUE(at_b.wait_for_log("Peer computer-1 at", kStreamLimit)) << at_b.log_text();
  ASSERT_TRUE(at_c.wait_for_log("Peer computer-2 at", kStreamLimit)) << at_c.log_text();

  // B takes the focus: A and C forward their keyboards and mice to it.
  ASSERT_EQ(b.host->client({"send", "claim_focus"}).status, 0);
  ASSERT_TRUE(at_a.wait_for_log("[FakePlatform] suppress true", kStreamLimit)) << at_a.log_text();
  ASSERT_TRUE(at_c.wait_for_log("[FakePlatform] suppress true", kStreamLimit)) << at_c.log_text();

  std::vector<std::string> script = {"key 65", "keydown 16", "key 49", "keyup 16"};
  for (int i = 0; i < 100; ++i) script.push_back("move 3 -1");
  append_script(at_a.home() / "capture.txt", script);
  std::vector<Injected> got;
  auto moved = [&] {
    got = injected(at_b);
    int dx = 0;
    for (const Injected& e : got) dx += e.type == 1 ? e.dx : 0;
    return dx == 300;
  };
  ASSERT_TRUE(eventually(moved, kStreamLimit)) << at_b.log_text();
  std::vector<std::pair<int, int>> keys;
  std::size_t move_packets = 0;
  for (const Injected& e : got) {
    if (e.type == 6 || e.type == 7) keys.emplace_back(e.type, e.vk);
    if (e.type == 1) ++move_packets;
  }
  const std::vector<std::pair<int, int>> typed = {{6, 65}, {7, 65}, {6, 16},
                                                  {6, 49}, {7, 49}, {7, 16}};
  EXPECT_EQ(keys, typed);
  EXPECT_GE(move_packets, 1u);
  EXPECT_LE(move_packets, 100u);
  EXPECT_TRUE(lines_with(at_a.log_text(), "[FakePlatform] inject").empty())
      << "A keeps its own input while it forwards";

  // C was never accepted by B: its packets carry a tag no key of B's matches.
  append_script(at_c.home() / "capture.txt", {"key 66"});
  EXPECT_TRUE(
      at_b.wait_for_log("dropped (no valid tag) from " + c.host->address() + ":", kStreamLimit))
      << at_b.log_text();

  // B stops accepting keys: A's next key is refused, with the settings in the line.
  ASSERT_TRUE(accept_keyboard(*b.host, false));
  append_script(at_a.home() / "capture.txt", {"key 67"});
  EXPECT_TRUE(at_b.wait_for_log(
      "dropped (from_group=true mouse=true keyboard=false) from " + a.host->address() + ":",
      kStreamLimit))
      << at_b.log_text();
  ASSERT_TRUE(accept_keyboard(*b.host, true));

  // Packets made from A's address with A's own key: too old, too short, and repeated.
  Sender old_tag(*a.host), short_datagram(*a.host), replay(*a.host);
  old_tag.send(tagged_packet(a, b, {.seq = 500'000, .type = 6, .vk = 68}, -2), *b.host);
  EXPECT_TRUE(at_b.wait_for_log(
      fmt::format("dropped (no valid tag) from {}:{}", a.host->address(), old_tag.port),
      kStreamLimit));
  std::vector<std::uint8_t> body = tagged_packet(a, b, {.seq = 500'001, .type = 6, .vk = 68});
  body.resize(kInputBodySize);
  short_datagram.send(body, *b.host);
  EXPECT_TRUE(at_b.wait_for_log(
      fmt::format("dropped (no valid tag) from {}:{}", a.host->address(), short_datagram.port),
      kStreamLimit));
  auto key_down = tagged_packet(a, b, {.seq = 900'000, .type = 6, .vk = 69});
  replay.send(key_down, *b.host);
  ASSERT_TRUE(at_b.wait_for_log(
      fmt::format("in from {}:{} seq=900000 type=6", a.host->address(), replay.port),
      kStreamLimit));
  replay.send(key_down, *b.host);
  EXPECT_TRUE(at_b.wait_for_log(
      fmt::format("dropped (sequence) from {}:{} seq=900000", a.host->address(), replay.port),
      kStreamLimit));
  EXPECT_EQ(lines_with(at_b.log_text(), "inject type=6 vk=69").size(), 1u)
      << "the replayed key-down is not injected again";

  for (InputHost* h : {&a, &b, &c}) h->host->client({"send", "quit"});
  for (Child& engine : engines) EXPECT_EQ(engine.wait_for(10s), 0);
}

}  // namespace
}  // namespace veldrune::testing
