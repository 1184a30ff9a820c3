// How long switching the keyboard and the shared monitor to another computer takes: two engines
// on the scripted test platform, each in a network namespace of its own on one bridge, cabled
// to one scripted monitor (inputs DP 1 and HDMI 1) whose DDC/CI calls wait as a real monitor's
// do (a read 40 ms, a write 50 ms). A is on DP 1 by hand and B works out it is on HDMI 1.
//
// Each switch is the switch_to word given to A, the path the quick-switch shortcut takes:
// timed from starting the command client until A's claim of the focus for B reaches a
// listener on a third host of the bridge, as it reaches B. Then A takes the focus back, and the
// next switch starts once the monitor shows DP 1 again.
//
// Beside it, from the same run: the floor a switch cannot go below, one read and one write of the
// input on a scripted monitor with the same waits, and the command client's own cost, from its
// start to its exit for a word that does nothing.
//
// Prints figures; asserts nothing. Everything it starts is stopped and every namespace removed,
// also after a failure part-way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/discovery/heartbeat.hpp"
#include "daemon/fake_platform.hpp"
#include "engine_rig.hpp"
#include "input_pair.hpp"

namespace {

using namespace veldrune::bench;

constexpr int kSwitches = 30;
constexpr const char* kIdentity = "edid:ACM-4242-77";

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The input the shared monitor shows, from its file ("code current maximum" lines).
int shown_input(const fs::path& folder) {
  std::string name;
  for (unsigned char c : std::string(kIdentity)) name += fmt::format("{:02x}", c);
  std::ifstream in(folder / (name + ".vcp"));
  int code = 0, current = 0, maximum = 0;
  while (in >> code >> current >> maximum) {
    if (code == 0x60) return current;
  }
  return 0;
}

void drain(int fd) {
  char bytes[9000];
  while (::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) > 0) {
  }
}

// When a focus claim naming `claimer` was heard, or none within 5 s.
std::optional<Clock::time_point> claim_heard(int fd, const std::string& claimer) {
  auto deadline = Clock::now() + 5s;
  char bytes[9000];
  while (Clock::now() < deadline && !interrupted) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    if (n <= 0) continue;
    auto heard = Clock::now();
    auto message = nlohmann::json::parse(std::string(bytes, n), nullptr, false);
    if (message.is_object() && message.value("message_type", "") == "focus_claim" &&
        message.value("claimer_node_id", "") == claimer) {
      return heard;
    }
  }
  return std::nullopt;
}

// The command client delivering a word that does nothing, start to exit.
std::vector<double> client_floor(const Env& env) {
  std::vector<double> out;
  for (int i = 0; i < kSwitches && !interrupted; ++i) {
    auto start = Clock::now();
    if (run({VELDRUNE_BENCH_AGENT, "send", "native_hidden"}, env) != 0) break;
    out.push_back(millis(Clock::now() - start));
  }
  return out;
}

// One read and one write of the input on a scripted monitor of its own with the real waits.
std::vector<double> ddc_floor(const fs::path& folder) {
  ::setenv("VELDRUNE_TEST_SHARED_MONITORS", folder.c_str(), 1);
  ::setenv("VELDRUNE_TEST_MONITOR", "edid:floor-0001", 1);
  ::setenv("VELDRUNE_TEST_DDC_WAITS", "real", 1);
  // The scripted platform logs each call to standard error; the figures stay readable without.
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDERR_FILENO);
  veldrune::FakePlatform monitor;
  std::vector<double> out;
  auto list = monitor.monitors();
  for (int i = 0; i < kSwitches && !list.empty(); ++i) {
    auto start = Clock::now();
    auto value = monitor.get_vcp(list.front().id, 0x60);
    if (!value || !monitor.set_vcp(list.front().id, 0x60, i % 2 ? 15 : 17)) break;
    out.push_back(millis(Clock::now() - start));
  }
  if (saved_stderr >= 0) ::dup2(saved_stderr, STDERR_FILENO);
  for (int fd : {saved_stderr, null}) {
    if (fd >= 0) ::close(fd);
  }
  return out;
}

// The engine's own figure for each switch ("[Switch timing] target=... total=12.3ms").
std::vector<double> engine_timings(const std::string& log, const std::string& target) {
  std::vector<double> out;
  std::regex line("\\[Switch timing\\] target=" + target + " total=([0-9.]+)ms");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stod((*it)[1].str()));
  }
  return out;
}

}  // namespace

int main() {
  catch_interrupts();
  RunFolder folder("switch-bench");
  if (!folder.ok()) {
    std::puts("no folder: nothing measured");
    return 1;
  }
  const fs::path monitors = folder.path() / "monitors";
  fs::create_directories(monitors);
  Lan lan(folder.path());
  if (!lan.build(3)) {
    std::puts("the namespaces could not be made (needs root and iproute2)");
    return 1;
  }
  // Accepted and known to share the monitor: no brightness check runs during the switches.
  InputPair pair;
  const Env env{{"VELDRUNE_TEST_SHARED_MONITORS", monitors.string()},
                {"VELDRUNE_TEST_MONITOR", kIdentity},
                {"VELDRUNE_TEST_INPUTS", "15,17"},
                {"VELDRUNE_TEST_INPUT", "15"},
                {"VELDRUNE_TEST_DDC_WAITS", "real"}};
  if (!start_pair(lan, pair, env)) return 1;
  Engine& a = lan.engines()[0];
  Engine& b = lan.engines()[1];
  run({VELDRUNE_BENCH_AGENT, "send", R"(port_set:{"code":15})"}, a.box.env);
  if (!logged(b, "Worked out that this computer is on HDMI 1 (17).") ||
      !logged(a, "monitor inputs: DP 1, HDMI 1")) {
    std::puts("the computers never worked out their inputs");
    return 1;
  }
  // A host without an engine hears the bridge's broadcasts on the discovery port.
  int listener = udp_socket_in(lan.host_namespaces()[2], veldrune::kDefaultDiscoveryPort);
  if (listener < 0) {
    std::puts("no listener on the bridge");
    return 1;
  }

  const std::string id_a = pair.node_id(0), id_b = pair.node_id(1);
  std::vector<double> switches;
  int lost = 0;
  for (int i = 0; i < kSwitches && !interrupted; ++i) {
    drain(listener);
    auto start = Clock::now();
    pid_t client = spawn({VELDRUNE_BENCH_AGENT, "send", "switch_to:" + id_b}, a.box.env);
    auto claimed = claim_heard(listener, id_b);
    reap(client, 10s);
    if (!claimed || !poll_until([&] { return shown_input(monitors) == 17; }, 5s)) {
      ++lost;
      continue;
    }
    switches.push_back(millis(*claimed - start));
    // Back to A, the monitor on DP 1 again, before the next switch.
    drain(listener);
    pid_t back = spawn({VELDRUNE_BENCH_AGENT, "send", "claim_focus"}, a.box.env);
    claim_heard(listener, id_a);
    reap(back, 10s);
    poll_until([&] { return shown_input(monitors) == 15; }, 5s);
  }
  ::close(listener);

  Spread whole = spread(switches);
  Spread inside = spread(engine_timings(a.box.log(), id_b));
  Spread client = spread(client_floor(a.box.env));
  Spread ddc = spread(ddc_floor(monitors));
  std::printf("SwitchToPeer, A to B on one shared monitor, %zu switches%s (milliseconds)\n",
              switches.size(), lost ? fmt::format(", {} lost", lost).c_str() : "");
  std::printf("  %-46s median %7.1f   p99 %7.1f\n", "command to the claim heard on the bridge",
              whole.median, whole.p99);
  std::printf("  %-46s median %7.1f   p99 %7.1f\n", "inside A's engine ([Switch timing])",
              inside.median, inside.p99);
  std::printf("floor, measured in the same run:\n");
  std::printf("  %-46s median %7.1f   p99 %7.1f\n", "command client, start to exit, no-op word",
              client.median, client.p99);
  std::printf("  %-46s median %7.1f   p99 %7.1f\n", "read + write of the input (scripted DDC/CI)",
              ddc.median, ddc.p99);
  return 0;
}
