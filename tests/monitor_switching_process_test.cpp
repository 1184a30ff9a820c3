// Two computers cabled to one monitor, each engine on the scripted test platform in its own
// network namespace: their scripted monitors name one identity, so they share its input and
// brightness through a file. Switching the keyboard to the other computer switches the
// monitor's input too, and a tried input is kept only when Space is pressed on the computer
// tried. A computer that says it is on the monitor must prove it by following brightness
// nudges, and a computer that asks to nudge is held to a narrow window.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/peers/trust.hpp"
#include "core/testing/log_lines.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/unique_fd.hpp"
#include "tests/harness/fake_computer.hpp"
#include "tests/harness/input_hosts.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kSwitchLimit = 20s;

// A scripted monitor's file, read under its lock: an engine rewrites it in place, so a reader
// without the lock may find it empty.
std::string locked_text(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_SH) != 0) return "";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

// The input source the shared monitor shows, from its file ("96 current maximum").
int shown_input(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::istringstream in(locked_text(entry.path()));
    int code = 0, current = 0, maximum = 0;
    while (in >> code >> current >> maximum) {
      if (code == 0x60) return current;
    }
  }
  return 0;
}

// One control of a scripted monitor as its shared file holds it; -1 when it has none.
int vcp_value(const std::filesystem::path& folder, const std::string& identity, int control) {
  std::string name;
  for (unsigned char c : identity) name += fmt::format("{:02x}", c);
  std::istringstream in(locked_text(folder / (name + ".vcp")));
  int code = 0, current = 0, maximum = 0;
  while (in >> code >> current >> maximum) {
    if (code == control) return current;
  }
  return -1;
}

// The inputs of the shared monitor in the state document's desk view ("code node how, ...");
// empty unless the view has that monitor once, with both computers on it.
std::string desk_inputs(const AgentSandbox& box) {
  auto layout = member_or_empty(state_document(box), "screen_layout");
  auto desk = member_or_empty(layout, "desk");
  auto screens = member_or_empty(desk, "screens");
  if (!screens.is_array() || screens.size() != 1) return "";
  const auto& monitor = screens[0];
  if (monitor.value("key", "") != "edid:ACM-4242-77" ||
      member_or_empty(monitor, "computers").size() != 2) {
    return "";
  }
  std::string out;
  for (const auto& input : member_or_empty(monitor, "inputs")) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {} {}", input.value("code", 0), input.value("node_id", ""),
                       input.value("how", ""));
  }
  return out;
}

struct SharedMonitorRig {
  explicit SharedMonitorRig(const char* inputs) {
    std::string why;
    if (!network_namespaces_work(&why)) {
      ADD_FAILURE() << why;
      return;
    }
    auto made = Rig::create(2);
    if (!made) {
      ADD_FAILURE() << made.error();
      return;
    }
    rig = std::move(*made);
    a = prepare_input_host(rig->host(0), "computer-1-aaaaaa");
    b = prepare_input_host(rig->host(1), "computer-2-bbbbbb");
    write_trusted(a, {&b});
    write_trusted(b, {&a});
    write_layout(a, {&a, &b});
    write_layout(b, {&a, &b});
    for (InputHost* h : {&a, &b}) {
      AgentSandbox& box = h->host->box();
      box.set_env("VELDRUNE_TEST_CAPTURE_FILE", (box.home() / "capture.txt").string());
      box.set_env("VELDRUNE_TEST_SHARED_MONITORS", monitor.path().string());
      box.set_env("VELDRUNE_TEST_MONITOR", "edid:ACM-4242-77");
      box.set_env("VELDRUNE_TEST_INPUTS", inputs);
      box.set_env("VELDRUNE_TEST_INPUT", "15");
      engines.push_back(h->host->start_engine());
    }
  }
  ~SharedMonitorRig() {
    for (InputHost* h : {&a, &b}) {
      if (h->host) h->host->client({"send", "quit"});
    }
    for (Child& engine : engines) EXPECT_EQ(engine.wait_for(10s), 0);
  }
  bool started() {
    if (!rig) return false;
    for (InputHost* h : {&a, &b}) {
      if (!h->host->box().wait_until_listening()) return false;
    }
    return a.host->box().wait_for_log("Peer computer-2 at", kSwitchLimit) &&
           b.host->box().wait_for_log("Peer computer-1 at", kSwitchLimit);
  }
  int send(InputHost& at, const std::string& line) {
    return at.host->client({"send", line}).status;
  }

  TempDir monitor;
  std::unique_ptr<Rig> rig;
  InputHost a, b;
  std::vector<Child> engines;
};

TEST(MonitorSwitchingProcess, TheKeyboardAndTheMonitorMoveTogether) {
  SharedMonitorRig r("15,17");
  ASSERT_TRUE(r.started()) << r.a.host->box().log_text();
  AgentSandbox& at_a = r.a.host->box();
  AgentSandbox& at_b = r.b.host->box();

  // A is on DP 1 by hand; B works out that it can only be on the other input.
  ASSERT_EQ(r.send(r.a, R"(port_set:{"code":15})"), 0);
  ASSERT_TRUE(at_b.wait_for_log("Worked out that this computer is on HDMI 1 (17).", kSwitchLimit))
      << at_b.log_text();
  ASSERT_TRUE(at_a.wait_for_log("monitor inputs: DP 1, HDMI 1", kSwitchLimit)) << at_a.log_text();
  // A's state document shows the monitor once, with both computers and who is on each input.
  EXPECT_TRUE(eventually(
      [&] {
        return desk_inputs(at_a) ==
               "15 computer-1-aaaaaa confirmed, "
               "17 computer-2-bbbbbb deduced";
      },
      kSwitchLimit))
      << member_or_empty(state_document(at_a), "screen_layout").dump(1);

  ASSERT_EQ(r.send(r.a, "switch_to:computer-2-bbbbbb"), 0);
  ASSERT_TRUE(eventually([&] { return shown_input(r.monitor.path()) == 17; }, kSwitchLimit))
      << at_a.log_text();
  ASSERT_TRUE(at_a.wait_for_log("[FakePlatform] suppress true", kSwitchLimit)) << at_a.log_text();
  append_script(at_a.home() / "capture.txt", {"key 65"});
  EXPECT_TRUE(at_b.wait_for_log("inject type=6 vk=65", kSwitchLimit)) << at_b.log_text();

  // Back on A: the monitor shows A's input again and A keeps its keys.
  ASSERT_EQ(r.send(r.a, "claim_focus"), 0);
  EXPECT_TRUE(eventually([&] { return shown_input(r.monitor.path()) == 15; }, kSwitchLimit))
      << at_a.log_text();
  EXPECT_TRUE(at_a.wait_for_log("[FakePlatform] suppress false", kSwitchLimit)) << at_a.log_text();
}

TEST(MonitorSwitchingProcess, ATriedInputIsKeptOnlyWithSpace) {
  SharedMonitorRig r("15,17,18");
  ASSERT_TRUE(r.started()) << r.a.host->box().log_text();
  AgentSandbox& at_a = r.a.host->box();
  AgentSandbox& at_b = r.b.host->box();
  ASSERT_EQ(r.send(r.a, R"(port_set:{"code":15})"), 0);
  const std::string link = "monitor inputs: DP 1, HDMI 1, HDMI 2";
  ASSERT_TRUE(at_a.wait_for_log(link, kSwitchLimit)) << at_a.log_text();
  ASSERT_TRUE(at_b.wait_for_log(link, kSwitchLimit)) << at_b.log_text();

  // B could be on 17 or 18: the first switch tries 17 and nobody confirms it, so whichever
  // computer reads the monitor first switches it back.
  ASSERT_EQ(r.send(r.a, "switch_to:computer-2-bbbbbb"), 0);
  ASSERT_TRUE(at_a.wait_for_log("Trying HDMI 1 for computer-2-bbbbbb", kSwitchLimit))
      << at_a.log_text();
  ASSERT_TRUE(at_b.wait_for_log("Press Space to keep", kSwitchLimit)) << at_b.log_text();
  EXPECT_TRUE(eventually([&] { return shown_input(r.monitor.path()) == 15; }, kSwitchLimit))
      << at_a.log_text();
  const std::string reverted = "Nobody confirmed HDMI 1 for computer-2-bbbbbb: switched back";
  EXPECT_TRUE(eventually(
      [&] {
        return at_a.log_text().find(reverted) != std::string::npos ||
               at_b.log_text().find(reverted) != std::string::npos;
      },
      kSwitchLimit));

  // The next switch tries 18; Space on B keeps it, and A remembers B's input.
  ASSERT_EQ(r.send(r.a, "claim_focus"), 0);
  ASSERT_EQ(r.send(r.a, "switch_to:computer-2-bbbbbb"), 0);
  ASSERT_TRUE(at_a.wait_for_log("Trying HDMI 2 for computer-2-bbbbbb", kSwitchLimit))
      << at_a.log_text();
  // Space counts only while B asks for it: wait for B's second question before pressing it.
  ASSERT_TRUE(eventually([&] { return occurrences(at_b.log_text(), "Press Space to keep") >= 2; },
                         kSwitchLimit))
      << at_b.log_text();
  append_script(at_b.home() / "capture.txt", {"key 32"});
  ASSERT_TRUE(at_b.wait_for_log("This computer is on HDMI 2 (18): kept after a switch to HDMI 2.",
                                kSwitchLimit))
      << at_b.log_text();
  EXPECT_TRUE(
      at_a.wait_for_log("computer-2-bbbbbb confirmed HDMI 2; remembered here.", kSwitchLimit))
      << at_a.log_text();
  EXPECT_NE(read_text(at_a.config_path()).find("\"computer-2-bbbbbb\": 18"), std::string::npos);
  EXPECT_EQ(shown_input(r.monitor.path()), 18);
}

// A and B are cabled to one monitor; C has a monitor of its own but announces A's. A checks
// both: B's brightness steps show on A's monitor, C's never do.
TEST(MonitorSwitchingProcess, TheMonitorCheckProvesTheComputerOnTheMonitorAndFailsOneThatIsNot) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  auto made = Rig::create(3);
  ASSERT_TRUE(made) << made.error();
  std::unique_ptr<Rig> rig = std::move(*made);
  TempDir monitors;
  const std::string shared = "edid:ACM-4242-77", elsewhere = "edid:ACM-5151-88";
  constexpr int kBrightness = 0x10;
  InputHost a = prepare_input_host(rig->host(0), "computer-1-aaaaaa");
  InputHost b = prepare_input_host(rig->host(1), "computer-2-bbbbbb");
  InputHost c = prepare_input_host(rig->host(2), "computer-3-cccccc");
  std::vector<Child> engines;
  auto start = [&](InputHost& h, const std::string& identity) {
    AgentSandbox& box = h.host->box();
    box.set_env("VELDRUNE_TEST_SHARED_MONITORS", monitors.path().string());
    box.set_env("VELDRUNE_TEST_MONITOR", identity);
    box.set_env("VELDRUNE_TEST_MISMATCH_RETRY_MS", "500");
    engines.push_back(h.host->start_engine());
    return box.wait_until_listening();
  };
  struct Stop {
    std::vector<InputHost*> hosts;
    std::vector<Child>& engines;
    ~Stop() {
      for (InputHost* h : hosts) h->host->client({"send", "quit"});
      for (Child& engine : engines) EXPECT_EQ(engine.wait_for(10s), 0);
    }
  } stop{{&a, &b, &c}, engines};

  AgentSandbox& at_a = a.host->box();
  ASSERT_TRUE(start(a, shared)) << at_a.log_text();
  std::string group;
  ASSERT_TRUE(eventually(
      [&] {
        auto key = member_or_empty(state_document(at_a), "monitor");
        if (key.is_string()) group = key.get<std::string>();
        return !group.empty();
      },
      kSwitchLimit));
  // B's monitor group is set by hand to the same key, so B never checks and only A nudges
  // the brightness; C's is set to A's key although its monitor is another one.
  for (InputHost* h : {&b, &c}) {
    auto config = nlohmann::json::parse(read_text(h->host->box().config_path()));
    config["MonitorGroupOverride"] = group;
    std::ofstream(h->host->box().config_path()) << config.dump();
  }
  ASSERT_TRUE(start(b, shared)) << b.host->box().log_text();
  ASSERT_TRUE(start(c, elsewhere)) << c.host->box().log_text();

  ASSERT_TRUE(at_a.wait_for_log(
      "[MonitorCheck] computer-2 is on this monitor (confirmed over DDC/CI).", kSwitchLimit))
      << at_a.log_text();
  ASSERT_TRUE(at_a.wait_for_log(
      "[MonitorCheck] computer-3 claims this monitor but is on a different one.", kSwitchLimit))
      << at_a.log_text();
  const std::string log = at_a.log_text();
  EXPECT_EQ(occurrences(log, "computer-3-cccccc: brightness here did not follow"), 2u) << log;
  auto trust = nlohmann::json::parse(read_text(trusted_computers_path(at_a.data_dir())));
  EXPECT_FALSE(trust["computer-2-bbbbbb"]["proven_utc"].is_null()) << trust.dump(1);
  EXPECT_EQ(trust["computer-2-bbbbbb"]["proven_monitor"], group) << trust.dump(1);
  EXPECT_TRUE(trust["computer-3-cccccc"]["proven_utc"].is_null()) << trust.dump(1);
  EXPECT_FALSE(trust["computer-3-cccccc"]["proof_failed_utc"].is_null()) << trust.dump(1);
  // Every nudge was taken back, on both monitors.
  EXPECT_TRUE(eventually(
      [&] {
        return vcp_value(monitors.path(), shared, kBrightness) == 50 &&
               vcp_value(monitors.path(), elsewhere, kBrightness) == 50;
      },
      kSwitchLimit));

  // A computer announcing A's monitor may nudge it twelve times in one session, no more, and
  // the brightness goes back when the session ends.
  FakeComputer nudger(rig->host(2), "checker-4", [&](PeerInfo& heartbeat) {
    heartbeat.monitor_group_key = group;
    heartbeat.monitor_identity_verified = true;
  });
  ASSERT_TRUE(eventually(
      [&] {
        auto granted = nudger.granted(*a.host, a.node_id);
        return granted && (*granted & kAccessMonitorCheck) != 0;
      },
      kSwitchLimit));
  std::vector<WireMessage> messages{WireMessage::create("ddc_begin")};
  messages.front().monitor = group;
  for (int value : {51, 52, 51, 50, 49, 48, 49, 50, 51, 52, 51, 52, 51}) {
    messages.push_back(WireMessage::create("ddc_set"));
    messages.back().value = value;
  }
  auto replies = nudger.requests(*a.host, a.node_id, messages, "MonitorCheck");
  ASSERT_TRUE(replies) << replies.error();
  ASSERT_EQ(replies->size(), 14u);
  EXPECT_EQ(replies->front().t, "ddc");
  EXPECT_EQ(replies->front().value, 50);
  for (std::size_t i = 1; i <= 12; ++i) EXPECT_EQ((*replies)[i].t, "ok") << "set " << i;
  EXPECT_EQ(replies->back().err.value_or(""), "not allowed");
  EXPECT_TRUE(eventually([&] { return vcp_value(monitors.path(), shared, kBrightness) == 50; },
                         kSwitchLimit));
}

}  // namespace
}  // namespace veldrune::testing
