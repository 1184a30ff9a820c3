// The multi-computer rig itself: hosts reach each other by unicast and limited broadcast, the
// machine's own network is never touched, and nothing is left behind.
#include "tests/harness/rig.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 47123;

// The machine's interfaces with their IPv4 addresses, as seen by this (host-namespace) thread.
std::set<std::string> host_interfaces() {
  std::set<std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {"getifaddrs failed"};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    std::string entry = a->ifa_name;
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
      entry += std::string(" ") + text;
    }
    found.insert(entry);
  }
  ::freeifaddrs(list);
  return found;
}

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  return to;
}

UniqueFd bound_udp(const RigHost& host, std::uint16_t port) {
  auto fd = host.socket(SOCK_DGRAM);
  EXPECT_TRUE(fd) << fd.error();
  if (!fd) return {};
  sockaddr_in any = ipv4("0.0.0.0", port);
  EXPECT_EQ(::bind(fd->get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  return std::move(*fd);
}

bool send_to(int fd, const std::string& text, const std::string& address, std::uint16_t port) {
  sockaddr_in to = ipv4(address, port);
  return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(text.size());
}

struct Datagram {
  std::string text;
  std::string from;
};

// The next datagram within the limit; none when nothing came.
std::optional<Datagram> receive(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buffer[1500];
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  ssize_t n =
      ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  if (n < 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return Datagram{std::string(buffer, n), text};
}

class RigTest : public ::testing::Test {
 protected:
  std::unique_ptr<Rig> make(std::size_t hosts) {
    auto rig = Rig::create(hosts);
    EXPECT_TRUE(rig) << rig.error();
    return rig ? std::move(*rig) : nullptr;
  }
};

TEST_F(RigTest, HostsReachEachOtherByUnicast) {
  auto rig = make(2);
  ASSERT_TRUE(rig);
  const RigHost& a = rig->host(0);
  const RigHost& b = rig->host(1);
  EXPECT_NE(a.netns(), b.netns());
  EXPECT_EQ(a.address(), "10.231.1.1");
  EXPECT_EQ(b.address(), "10.231.1.2");

  UniqueFd at_a = bound_udp(a, kPort);
  UniqueFd at_b = bound_udp(b, kPort);
  ASSERT_TRUE(at_a && at_b);
  ASSERT_TRUE(send_to(at_a.get(), "ping", b.address(), kPort));
  auto ping = receive(at_b.get(), 5s);
  ASSERT_TRUE(ping) << "nothing arrived at " << b.address();
  EXPECT_EQ(ping->text, "ping");
  EXPECT_EQ(ping->from, a.address());

  ASSERT_TRUE(send_to(at_b.get(), "pong", ping->from, kPort));
  auto pong = receive(at_a.get(), 5s);
  ASSERT_TRUE(pong) << "no answer came back to " << a.address();
  EXPECT_EQ(pong->text, "pong");
  EXPECT_EQ(pong->from, b.address());
}

TEST_F(RigTest, LimitedBroadcastReachesEveryOtherHostButNotTheMachine) {
  // A listener in the machine's own network on the same port must hear nothing.
  UniqueFd outside(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(outside);
  int on = 1;
  ::setsockopt(outside.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any = ipv4("0.0.0.0", kPort);
  bool outside_listens = ::bind(outside.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;

  auto rig = make(3);
  ASSERT_TRUE(rig);
  UniqueFd sender = bound_udp(rig->host(0), kPort);
  UniqueFd second = bound_udp(rig->host(1), kPort);
  UniqueFd third = bound_udp(rig->host(2), kPort);
  ASSERT_TRUE(sender && second && third);
  ASSERT_EQ(::setsockopt(sender.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  ASSERT_TRUE(send_to(sender.get(), "hello all", "255.255.255.255", kPort))
      << "sending a limited broadcast failed: " << errno;

  for (int fd : {second.get(), third.get()}) {
    auto got = receive(fd, 5s);
    ASSERT_TRUE(got) << "the broadcast did not arrive";
    EXPECT_EQ(got->text, "hello all");
    EXPECT_EQ(got->from, rig->host(0).address());
  }
  if (outside_listens) {
    EXPECT_FALSE(receive(outside.get(), 300ms))
        << "the broadcast leaked into the machine's network";
  }
}

TEST_F(RigTest, MachineNetworkUnchangedAndNothingLeftBehind) {
  auto before = host_interfaces();
  std::vector<std::string> names;
  std::filesystem::path folder;
  {
    auto rig = make(2);
    ASSERT_TRUE(rig);
    names = rig->netns_names();
    ASSERT_EQ(names.size(), 3u);
    for (const auto& name : names) EXPECT_TRUE(std::filesystem::exists("/run/netns/" + name));
    EXPECT_EQ(host_interfaces(), before) << "the rig changed the machine's own network";
    folder = rig->host(0).box().home().parent_path();
    EXPECT_TRUE(std::filesystem::exists(folder));

    // A process left running inside a host must not keep the rig from going away.
    Child sleeper({"ip", "netns", "exec", rig->host(1).netns(), "sleep", "60"},
                  {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, "/dev/null", "/dev/null");
    ASSERT_TRUE(eventually(
        [&] {
          return !run_ip({"netns", "pids", rig->host(1).netns()}).out.empty();
        },
        5s));
    rig.reset();
    EXPECT_EQ(sleeper.wait_for(5s), 128 + SIGKILL);
  }
  for (const auto& name : names) EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(host_interfaces(), before);
}

TEST_F(RigTest, CommandsRunInsideTheHost) {
  auto rig = make(1);
  ASSERT_TRUE(rig);
  auto shown = rig->host(0).run({"ip", "-o", "-4", "addr", "show", "dev", "eth0"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("inet 10.231.1.1/24"), std::string::npos) << shown.out;
  auto route = rig->host(0).run({"ip", "route", "get", "255.255.255.255"});
  EXPECT_EQ(route.status, 0) << route.err;
  EXPECT_NE(route.out.find("dev eth0"), std::string::npos) << route.out;
}

TEST_F(RigTest, StaleNamespacesOfDeadRunsAreSweptOthersKept) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  std::string stale = "vr-" + std::to_string(gone) + "-0-0";
  std::string alive = "vr-" + std::to_string(::getppid()) + "-keep";
  std::string foreign = "vrx-" + std::to_string(gone);
  for (const auto& name : {stale, alive, foreign}) {
    ASSERT_EQ(run_ip({"netns", "add", name}).status, 0) << name;
  }
  auto rig = make(1);  // sweeps on creation
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale));
  EXPECT_TRUE(std::filesystem::exists("/run/netns/" + alive));
  EXPECT_TRUE(std::filesystem::exists("/run/netns/" + foreign));
  for (const auto& name : {stale, alive, foreign}) run_ip({"netns", "del", name});
}

TEST_F(RigTest, EngineRunsInsideItsHostAndAnswersItsClient) {
  auto rig = make(2);
  ASSERT_TRUE(rig);
  std::vector<Child> engines;
  for (std::size_t i = 0; i < rig->size(); ++i) engines.push_back(rig->host(i).start_engine());
  for (std::size_t i = 0; i < rig->size(); ++i) {
    const RigHost& host = rig->host(i);
    ASSERT_TRUE(host.box().wait_until_listening())
        << host.box().log_text() << read_text(host.box().engine_err());
    // The engine names itself after the host it runs on: its own, not the machine's.
    EXPECT_NE(read_text(host.box().config_path()).find("\"" + host.name() + "\""),
              std::string::npos)
        << read_text(host.box().config_path());
    auto inside = run_ip({"netns", "pids", host.netns()});
    EXPECT_NE(inside.out.find(std::to_string(engines[i].pid())), std::string::npos)
        << "the engine is not inside " << host.netns();
  }
  for (std::size_t i = 0; i < rig->size(); ++i) {
    EXPECT_EQ(rig->host(i).client({"send", "quit"}).status, 0);
    EXPECT_EQ(engines[i].wait_for(10s), 0);
  }
}

}  // namespace
}  // namespace veldrune::testing
