// The install page's name responder on a LAN of network namespaces: it takes "veldrune.local"
// when nobody has it, a second computer falls back to its own name, each answers one-shot and
// mDNS askers as they expect (dig among them), and askers off the local network get nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/discovery/mdns.hpp"
#include "core/files.hpp"
#include "core/text_parts.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kMdnsLimit = 20s;
// The asking computer's second address, off every local network.
constexpr const char* kPublicAddress = "8.8.4.4";

// A datagram as the asking computer got it, with the address it was sent to.
struct Heard {
  std::string packet;
  SocketAddress from;
  std::string to;
};

Ipv4Octets octets(const std::string& address) {
  auto ip = IpAddress::parse(address);
  EXPECT_TRUE(ip.has_value()) << address;
  if (!ip) return {};
  return {ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]};
}

// Reads one datagram, waiting until the deadline (none: not at all).
std::optional<Heard> hear(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int flags = 0;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      set_read_timeout(fd, left);
    } else {
      flags = MSG_DONTWAIT;
    }
    std::string buffer(kMdnsBufferSize, '\0');
    sockaddr_storage from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &message, flags);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(got));
    Heard heard{std::move(buffer), from_sockaddr(from).value_or(SocketAddress{}), ""};
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
      heard.to = text;
    }
    return heard;
  }
}

// Everything the socket gets until `done` holds for what was heard, or the time is up.
template <class Done>
std::vector<Heard> hear_until(int fd, Done done) {
  std::vector<Heard> all;
  auto deadline = Clock::now() + kMdnsLimit;
  while (!done(all)) {
    auto heard = hear(fd, deadline);
    if (!heard) {
      ADD_FAILURE() << "the awaited answers did not come";
      break;
    }
    all.push_back(std::move(*heard));
  }
  return all;
}

// What is already waiting on the socket.
std::vector<Heard> waiting(int fd) {
  std::vector<Heard> all;
  while (auto heard = hear(fd, std::nullopt)) all.push_back(std::move(*heard));
  return all;
}

std::string query(std::uint16_t id, std::string_view name, std::uint16_t qclass = kDnsClassIn) {
  std::string packet = mdns_a_query(name);
  packet[0] = static_cast<char>(id >> 8);
  packet[1] = static_cast<char>(id & 0xFF);
  packet[packet.size() - 2] = static_cast<char>(qclass >> 8);
  packet[packet.size() - 1] = static_cast<char>(qclass & 0xFF);
  return packet;
}

void send_to(int fd, const std::string& packet, const SocketAddress& to) {
  sockaddr_storage address{};
  socklen_t length = to_sockaddr(to, address);
  ASSERT_EQ(
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
      static_cast<ssize_t>(packet.size()))
      << errno_text(errno);
}

// An asking computer's UDP socket bound to address:port, reporting where datagrams were sent.
UniqueFd asking_socket(const RigHost& host, const std::string& address, std::uint16_t port) {
  UniqueFd fd;
  auto entered = run_in_netns(host.netns(), [&] {
    fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_storage bound{};
    socklen_t length =
        to_sockaddr(*SocketAddress::parse(address + ":" + std::to_string(port)), bound);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), length) != 0) fd.reset();
  });
  EXPECT_TRUE(entered) << entered.error();
  EXPECT_TRUE(fd) << "cannot bind " << address << ":" << port << ": " << errno_text(errno);
  return fd;
}

// Waits for the responder's log line; its output, or a failure with it.
std::string wait_for_line(const std::filesystem::path& out, const std::string& line) {
  bool seen = eventually(
      [&] {
        std::string text = read_text(out);
        auto lines = text_lines(text);
        return std::ranges::find(lines, line) != lines.end();
      },
      kMdnsLimit);
  EXPECT_TRUE(seen) << "no \"" << line << "\" in:\n" << read_text(out);
  return read_text(out);
}

struct Responder {
  Child process;
  std::filesystem::path out;
};

Responder start_responder(const RigHost& host, const std::string& machine_name) {
  auto out = host.box().home() / "mdns.out";
  return {host.start_program({VELDRUNE_MDNS_TOOL_PATH, machine_name}, out,
                             host.box().home() / "mdns.err"),
          out};
}

std::vector<std::string> words_of(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string mac_of_eth0(const RigHost& host) {
  auto words = words_of(host.run({"ip", "-br", "link", "show", "eth0"}).out);
  return words.size() >= 3 ? words[2] : "";
}

// (responder address, id) of each legacy answer heard.
std::set<std::pair<std::string, std::uint16_t>> legacy_answers(const std::vector<Heard>& all) {
  std::set<std::pair<std::string, std::uint16_t>> found;
  for (const auto& heard : all) {
    if (auto header = read_dns_header(heard.packet); header && header->is_response()) {
      found.insert({heard.from.ip.to_string(), header->id});
    }
  }
  return found;
}

TEST(MdnsResponderProcess, AnswersForItsNameOnTheLocalNetworkOnly) {
  auto rig = Rig::create(3);
  ASSERT_TRUE(rig) << rig.error();
  const RigHost& first = (*rig)->host(0);
  const RigHost& asker = (*rig)->host(1);
  const RigHost& second = (*rig)->host(2);
  const std::string second_name = "veldrune-studio-imac--2.local";

  // The asker also has an address off every local network; the responders know where it is,
  // so an answer sent there would not wait for address resolution.
  ASSERT_EQ(
      asker.run({"ip", "addr", "add", std::string(kPublicAddress) + "/24", "dev", "eth0"}).status,
      0);
  std::string asker_mac = mac_of_eth0(asker);
  for (const RigHost* host : {&first, &second}) {
    auto added = host->run({"ip", "neigh", "replace", kPublicAddress, "lladdr", asker_mac, "dev",
                            "eth0", "nud", "permanent"});
    ASSERT_EQ(added.status, 0) << added.err;
  }

  auto one = start_responder(first, "Front Desk");
  std::string said = wait_for_line(one.out, "[Rollout] Answering for veldrune.local");
  EXPECT_NE(said.find("name: veldrune.local\n"), std::string::npos) << said;
  auto two = start_responder(second, "Studio iMac #2");
  said = wait_for_line(two.out, "[Rollout] Answering for " + second_name);
  EXPECT_NE(said.find("name: " + second_name + "\n"), std::string::npos)
      << "the second computer heard the first answer while probing: " << said;

  // dig, a one-shot asker, asking each responder.
  struct DigCase {
    const RigHost* server;
    std::string name;
  };
  for (const auto& c : {DigCase{&first, "veldrune.local"}, DigCase{&second, second_name}}) {
    auto dug = asker.run({"dig", "@" + c.server->address(), "-p", "5353", c.name, "A", "+tries=1",
                          "+time=10", "+noall", "+comments", "+question", "+answer"},
                         kMdnsLimit);
    ASSERT_EQ(dug.status, 0) << dug.out << dug.err;
    EXPECT_NE(dug.out.find("QUERY: 1, ANSWER: 1,"), std::string::npos) << dug.out;
    std::vector<std::vector<std::string>> records;
    for (auto line : text_lines(dug.out)) {
      auto words = words_of(line);
      if (!words.empty() && !words[0].starts_with(";")) records.push_back(words);
      if (!words.empty() && words[0] == ";" + c.name + ".") {
        EXPECT_EQ(words, (std::vector<std::string>{";" + c.name + ".", "IN", "A"}));
      }
    }
    EXPECT_EQ(records, (std::vector<std::vector<std::string>>{
                           {c.name + ".", "10", "IN", "A", c.server->address()}}))
        << dug.out;
  }

  const SocketAddress group = mdns_group_address();
  UniqueFd one_shot = asking_socket(asker, asker.address(), 0);
  UniqueFd on_mdns_port = asking_socket(asker, "0.0.0.0", kMdnsPort);
  UniqueFd public_one_shot = asking_socket(asker, kPublicAddress, 0);
  UniqueFd public_mdns_port = asking_socket(asker, kPublicAddress, kMdnsPort);
  ASSERT_TRUE(one_shot && on_mdns_port && public_one_shot && public_mdns_port);
  ip_mreq membership{};
  membership.imr_multiaddr.s_addr = htonl(0xE00000FB);
  ::inet_pton(AF_INET, asker.address().c_str(), &membership.imr_interface);
  ASSERT_EQ(::setsockopt(on_mdns_port.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                         sizeof membership),
            0);

  {
    SCOPED_TRACE("one-shot questions to the group: each computer answers only for its own name");
    send_to(one_shot.get(), query(1, "veldrune.local"), group);
    send_to(one_shot.get(), query(2, second_name), group);
    send_to(one_shot.get(), query(3, "VELDRUNE.local"), group);
    send_to(one_shot.get(), query(4, second_name), group);
    auto all = hear_until(one_shot.get(), [&](const std::vector<Heard>& heard) {
      auto found = legacy_answers(heard);
      return found.contains({first.address(), 3}) && found.contains({second.address(), 4});
    });
    std::set<std::pair<std::string, std::uint16_t>> expected{
        {first.address(), 1}, {second.address(), 2}, {first.address(), 3}, {second.address(), 4}};
    EXPECT_EQ(legacy_answers(all), expected);
    for (const auto& heard : all) {
      bool from_first = heard.from.ip.to_string() == first.address();
      std::string name = from_first ? "veldrune.local" : second_name;
      auto id = read_dns_header(heard.packet)->id;
      EXPECT_EQ(heard.packet,
                mdns_answer_packet(name, std::vector{octets(heard.from.ip.to_string())}, id));
      EXPECT_EQ(heard.from.port, kMdnsPort);
      EXPECT_EQ(heard.to, asker.address());
    }
  }

  {
    SCOPED_TRACE("mDNS questions from port 5353");
    struct Case {
      std::string what;
      std::uint16_t qclass;
      std::string sent_to;
    };
    for (const auto& c :
         {Case{"multicast answer", kDnsClassIn, group.ip.to_string()},
          Case{"unicast answer asked for", kDnsClassIn | kDnsClassTopBit, asker.address()}}) {
      send_to(on_mdns_port.get(), query(0x77, "veldrune.local", c.qclass), group);
      auto all = hear_until(on_mdns_port.get(), [&](const std::vector<Heard>& heard) {
        return !heard.empty() && read_dns_header(heard.back().packet)->is_response();
      });
      ASSERT_FALSE(all.empty());
      const Heard& answer = all.back();
      EXPECT_EQ(answer.packet,
                mdns_answer_packet("veldrune.local", std::vector{octets(first.address())}))
          << c.what << ": id 0, no question, 120 s, cache flush";
      EXPECT_EQ(answer.from, (SocketAddress{*IpAddress::parse(first.address()), kMdnsPort}));
      EXPECT_EQ(answer.to, c.sent_to) << c.what;
    }
  }

  {
    SCOPED_TRACE("askers off the local network get nothing");
    send_to(public_one_shot.get(), query(5, "veldrune.local"), group);
    send_to(public_mdns_port.get(), query(0, "veldrune.local"), group);
    send_to(public_mdns_port.get(), query(0, second_name, kDnsClassIn | kDnsClassTopBit), group);
    // The same responders answer this afterwards, so whatever they sent the others came first.
    send_to(one_shot.get(), query(6, "veldrune.local"), group);
    send_to(one_shot.get(), query(7, second_name), group);
    hear_until(one_shot.get(), [&](const std::vector<Heard>& heard) {
      auto found = legacy_answers(heard);
      return found.contains({first.address(), 6}) && found.contains({second.address(), 7});
    });
    EXPECT_TRUE(waiting(public_one_shot.get()).empty());
    EXPECT_TRUE(waiting(public_mdns_port.get()).empty());
    for (const auto& heard : waiting(on_mdns_port.get())) {
      EXPECT_FALSE(read_dns_header(heard.packet)->is_response())
          << "an answer on the group from " << heard.from.to_string();
    }
  }

  for (Responder* responder : {&one, &two}) {
    responder->process.signal(SIGTERM);
    EXPECT_EQ(responder->process.wait_for(kMdnsLimit), 0);
    EXPECT_NE(read_text(responder->out).find("\nstopped\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace veldrune::testing
