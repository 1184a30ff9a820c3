// A key typed on computer A arrives exactly once on the computer that holds the focus, in every
// way two computers can accept each other and whichever way the focus moved; and a computer
// that does not take A's keyboard and mouse, or is gone, leaves them with A. Engines on the
// scripted test platform, each in its own network namespace, cabled to one scripted monitor
// whose input the test switches as the monitor's own buttons would.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/testing/log_lines.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/unique_fd.hpp"
#include "tests/harness/input_hosts.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kModesLimit = 30s;
constexpr const char* kMonitor = "edid:ACM-4242-77";
constexpr int kInputA = 15, kInputB = 17;
constexpr const char* kDesksInForce = "[Desks] Desks are in force";

// How A and B accept each other.
enum class Mode {
  kTrusted,   // each trusts the other by hand as sharing its monitor
  kLayout,    // a screen layout placing both, with their keys, and nothing else
  kDesk,      // desk members under the site policy A signs (plain tags)
  kStranger,  // B copies A's monitor into its heartbeat; A never accepted it
  kOneWay,    // A trusts B by hand, B trusts nobody
};
// How the focus moves to B.
enum class Path { kCrossing, kSwitchTo, kClaimFocus, kMonitorButtons, kRestart };

std::string name_of(Mode mode) {
  switch (mode) {
    case Mode::kTrusted:
      return "Trusted";
    case Mode::kLayout:
      return "Layout";
    case Mode::kDesk:
      return "Desk";
    case Mode::kStranger:
      return "Stranger";
    case Mode::kOneWay:
      return "OneWay";
  }
  return "";
}
std::string name_of(Path path) {
  switch (path) {
    case Path::kCrossing:
      return "Crossing";
    case Path::kSwitchTo:
      return "SwitchTo";
    case Path::kClaimFocus:
      return "ClaimFocus";
    case Path::kMonitorButtons:
      return "MonitorButtons";
    case Path::kRestart:
      return "RestartOfA";
  }
  return "";
}

json read_modes_json(const fs::path& path) {
  json value = json::parse(read_text(path), nullptr, false);
  return value.is_object() ? value : json::object();
}

void edit_config(const InputHost& host, const json& changes) {
  json config = read_modes_json(host.folders.config_path);
  config.update(changes);
  std::ofstream(host.folders.config_path) << config.dump(2);
}

json site_of(const AgentSandbox& box) { return read_modes_json(box.state_path())["site"]; }

// Switches the scripted monitor in the folder to the input, as its own buttons would: under
// the lock the engines take for the file.
void press_input_button(const fs::path& folder, int code) {
  std::string name;
  for (unsigned char c : std::string_view(kMonitor)) name += fmt::format("{:02x}", c);
  const fs::path file = folder / (name + ".vcp");
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd) << "the engines made the monitor's file";
  ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
  std::istringstream in(read_text(file));
  std::string out;
  int control = 0, current = 0, maximum = 0;
  while (in >> control >> current >> maximum) {
    out += fmt::format("{} {} {}\n", control, control == 0x60 ? code : current, maximum);
  }
  ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
  ASSERT_EQ(::pwrite(fd.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
}

// Waits until the text is in the log once more than `before` times.
bool logs_again(const AgentSandbox& box, const std::string& text, std::size_t before) {
  return eventually([&] { return box.log_count(text) > before; }, kModesLimit);
}

// The lines where a key press reached a computer's programs: typed there, or injected.
std::size_t key_arrivals(const AgentSandbox& box, int vk) {
  const std::string log = box.log_text();
  return occurrences(log, fmt::format("[FakePlatform] here type=6 vk={} ", vk)) +
         occurrences(log, fmt::format("[FakePlatform] inject type=6 vk={} ", vk));
}

// "true" or "false": the capture's last word on keeping input from this computer.
std::string last_suppress(const AgentSandbox& box) {
  auto lines = lines_with(box.log_text(), "[FakePlatform] suppress ");
  if (lines.empty()) return "false";
  return lines.back().substr(lines.back().rfind(' ') + 1);
}

// A and B on one bridge; B is the stranger in that mode.
class TwoComputers {
 public:
  bool set_up(Mode mode, bool crossing) {
    auto made = Rig::create(2);
    if (!made) {
      ADD_FAILURE() << made.error();
      return false;
    }
    rig_ = std::move(*made);
    a = prepare_input_host(rig_->host(0), "computer-1-aaaaaa");
    b = prepare_input_host(rig_->host(1), "computer-2-bbbbbb");
    const bool stranger = mode == Mode::kStranger;
    // The monitor group is set by hand on each, so that no monitor check proves anything: the
    // mode alone decides who is accepted. A knows which input B is on; the stranger announces
    // its own.
    edit_config(a, {{"MonitorGroupOverride", kMonitor},
                    {"MonitorInputCode", kInputA},
                    {"MonitorInputConfirmed", true}});
    json b_config = {{"MonitorGroupOverride", kMonitor},
                     {"MonitorInputCode", kInputB},
                     {"MonitorInputConfirmed", true}};
    if (!stranger) {
      edit_config(a, {{"NodeMonitorInputOverrides", {{b.node_id, kInputB}}}});
      b_config["NodeMonitorInputOverrides"] = {{a.node_id, kInputA}};
    }
    edit_config(b, b_config);
    switch (mode) {
      case Mode::kTrusted:
      case Mode::kDesk:
        write_trusted(a, {&b});
        write_trusted(b, {&a});
        if (crossing) {
          write_layout(a, {&a, &b});
          write_layout(b, {&a, &b});
        }
        break;
      case Mode::kLayout:
        write_layout(a, {&a, &b});
        write_layout(b, {&a, &b});
        break;
      case Mode::kStranger:
        // It takes whatever A would send it.
        write_trusted(b, {&a});
        write_layout(b, {&a, &b});
        break;
      case Mode::kOneWay:
        write_trusted(a, {&b});
        break;
    }
    configure(a, monitor_.path(), kInputA);
    // The stranger's own monitor shows its own input.
    configure(b, stranger ? elsewhere_.path() : monitor_.path(), stranger ? kInputB : kInputA);
    engine_a_ = a.host->start_engine();
    engine_b_ = b.host->start_engine();
    return met() && (mode != Mode::kDesk || desks_in_force());
  }

  ~TwoComputers() {
    for (InputHost* h : {&a, &b}) {
      if (h->host) h->host->client({"send", "quit"});
    }
    for (Child* engine : {&engine_a_, &engine_b_}) {
      if (engine->started() && engine->running()) {
        EXPECT_EQ(engine->wait_for(10s), 0);
      }
    }
  }

  AgentSandbox& at_a() { return a.host->box(); }
  AgentSandbox& at_b() { return b.host->box(); }
  const fs::path& monitor() const { return monitor_.path(); }

  // A line of the computer's capture script, as if the person did it there.
  void script(InputHost& on, const std::string& line) { append_script(script_of(on), {line}); }
  int send(InputHost& at, const std::string& line) {
    return at.host->client({"send", line}).status;
  }

  // A's engine stops and starts again, with a fresh capture script.
  bool restart_a() {
    if (send(a, "quit") != 0 || engine_a_.wait_for(15s) != 0) return false;
    ++a_scripts_;
    configure(a, monitor_.path(), kInputA);
    engine_a_ = a.host->start_engine();
    return at_a().wait_until_listening() &&
           eventually([&] { return occurrences(at_a().log_text(), "Peer computer-2 at") >= 2; },
                      kModesLimit);
  }
  // While desks are in force an engine takes a moment to know it, after each start.
  bool desk_mode_known(AgentSandbox& box, std::size_t starts = 1) {
    return eventually([&] { return box.log_count(kDesksInForce) >= starts; }, kModesLimit);
  }

  void kill_b() {
    engine_b_.signal(SIGKILL);
    engine_b_.wait_for(10s);
  }

  InputHost a, b;

 private:
  fs::path script_of(InputHost& h) {
    int n = &h == &a ? a_scripts_ : 0;
    return h.host->box().home() / fmt::format("capture-{}.txt", n);
  }
  void configure(InputHost& h, const fs::path& monitor_folder, int shown_input) {
    AgentSandbox& box = h.host->box();
    box.set_env("VELDRUNE_TEST_CAPTURE_FILE", script_of(h).string());
    box.set_env("VELDRUNE_TEST_SCREENS", "FAKE1:0,0,1920,1080,520,290,100");
    box.set_env("VELDRUNE_TEST_SHARED_MONITORS", monitor_folder.string());
    box.set_env("VELDRUNE_TEST_MONITOR", kMonitor);
    box.set_env("VELDRUNE_TEST_INPUTS", fmt::format("{},{}", kInputA, kInputB));
    box.set_env("VELDRUNE_TEST_INPUT", std::to_string(shown_input));
  }
  bool met() {
    for (AgentSandbox* box : {&at_a(), &at_b()}) {
      if (!box->wait_until_listening()) {
        ADD_FAILURE() << box->log_text();
        return false;
      }
    }
    return at_a().wait_for_log("Peer computer-2 at", kModesLimit) &&
           at_b().wait_for_log("Peer computer-1 at", kModesLimit);
  }
  // A signs an open site policy and B follows it (approving it first when it must).
  bool desks_in_force() {
    if (command_answer(at_a(), "site_set", {{"monitor", "false"}})["ok"] != true) return false;
    bool taken = eventually(
        [&] {
          json site = site_of(at_b());
          return site["office"] == true || site["admin_change"].is_object();
        },
        kModesLimit);
    if (!taken) return false;
    if (site_of(at_b())["office"] != true)
      command_answer(at_b(), "desk_admin_approve", {{"id", a.node_id}});
    return desk_mode_known(at_a()) && desk_mode_known(at_b());
  }

  TempDir monitor_, elsewhere_;
  std::unique_ptr<Rig> rig_;
  Child engine_a_, engine_b_;
  int a_scripts_ = 0;
};

bool shows_mode_segments(const AgentSandbox& box, std::string_view other) {
  std::string text = read_text(box.state_path());
  auto at = text.find("\"segments\"");
  return at != std::string::npos && text.find(std::string(other), at) != std::string::npos;
}

class KeysFollowTheFocus : public ::testing::TestWithParam<std::tuple<Mode, Path>> {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
  }

  // Moves the focus to B (or, for the stranger, tries to) and waits until A acted on it.
  static void move_focus(TwoComputers& c, Path path, bool stranger) {
    AgentSandbox& at_a = c.at_a();
    AgentSandbox& at_b = c.at_b();
    switch (path) {
      case Path::kCrossing:
        if (stranger) {
          // B places itself right of A and crosses into it: A's layout does not have it.
          ASSERT_TRUE(
              eventually([&] { return shows_mode_segments(at_b, c.a.node_id); }, kModesLimit));
          c.script(c.b, "edge 0 0 720");
          ASSERT_TRUE(at_b.wait_for_log("computer-1 did not take the pointer", kModesLimit))
              << at_b.log_text();
          return;
        }
        ASSERT_TRUE(eventually([&] { return shows_mode_segments(at_a, c.b.node_id); }, kModesLimit))
            << read_text(at_a.state_path());
        c.script(c.a, "edge 2 1919 720");
        ASSERT_TRUE(at_a.wait_for_log("Pointer moved to computer-2's screen.", kModesLimit))
            << at_a.log_text();
        break;
      case Path::kSwitchTo: {
        const std::string done = "[Switch timing] target=" + c.b.node_id;
        const std::size_t before = at_a.log_count(done);
        ASSERT_EQ(c.send(c.a, "switch_to:" + c.b.node_id), 0);
        ASSERT_TRUE(logs_again(at_a, done, before)) << at_a.log_text();
        break;
      }
      case Path::kClaimFocus:
      case Path::kRestart: {
        const std::string refused = "Refused a focus_claim message from " + c.b.node_id;
        const std::size_t before = at_a.log_count(refused);
        ASSERT_EQ(c.send(c.b, "claim_focus"), 0);
        if (stranger) {
          ASSERT_TRUE(logs_again(at_a, refused, before)) << at_a.log_text();
          return;
        }
        break;
      }
      case Path::kMonitorButtons:
        // A change is followed from the input the watch first saw.
        ASSERT_TRUE(
            at_a.wait_for_log("[Hardware Monitor Input] Watching VCP 0x60 from", kModesLimit))
            << at_a.log_text();
        press_input_button(c.monitor(), kInputB);
        ASSERT_TRUE(at_a.wait_for_log(
            fmt::format("[Hardware Monitor Input Changed] Detected VCP 0x60 = 0x{:02X}", kInputB),
            kModesLimit))
            << at_a.log_text();
        if (stranger) {
          // A names the input, not the stranger that announces this monitor.
          ASSERT_TRUE(
              at_a.wait_for_log("[Hardware Monitor Switch] Display switched to peer ", kModesLimit))
              << at_a.log_text();
          EXPECT_EQ(at_a.log_count("Display switched to peer " + c.b.node_id), 0u)
              << at_a.log_text();
          return;
        }
        break;
    }
    if (!stranger) {
      ASSERT_TRUE(eventually([&] { return last_suppress(at_a) == "true"; }, kModesLimit))
          << at_a.log_text();
    }
  }

  // A key typed on A reaches `holder` once and the other computer never; a key typed after it
  // shows that nothing of the first is still on the way.
  static void typed_once(TwoComputers& c, int vk, bool on_b) {
    AgentSandbox& holder = on_b ? c.at_b() : c.at_a();
    AgentSandbox& other = on_b ? c.at_a() : c.at_b();
    c.script(c.a, fmt::format("key {}", vk));
    c.script(c.a, fmt::format("key {}", vk + 100));
    ASSERT_TRUE(eventually([&] { return key_arrivals(holder, vk + 100) == 1; }, kModesLimit))
        << "key " << vk << (on_b ? " on B\n" : " on A\n") << holder.log_text()
        << "\nThe other computer:\n"
        << other.log_text();
    EXPECT_EQ(key_arrivals(holder, vk), 1u) << holder.log_text();
    EXPECT_EQ(key_arrivals(other, vk), 0u) << other.log_text();
  }
};

TEST_P(KeysFollowTheFocus, ATypedKeyArrivesOnceWhereTheFocusIs) {
  const auto [mode, path] = GetParam();
  const bool stranger = mode == Mode::kStranger;
  TwoComputers c;
  ASSERT_TRUE(c.set_up(mode, path == Path::kCrossing));

  ASSERT_NO_FATAL_FAILURE(move_focus(c, path, stranger));
  ASSERT_NO_FATAL_FAILURE(typed_once(c, 65, !stranger));
  if (path == Path::kRestart) {
    // A's engine starts again while B holds the focus: A's first key after it counts.
    ASSERT_TRUE(c.restart_a()) << c.at_a().log_text();
    if (mode == Mode::kDesk) {
      ASSERT_TRUE(c.desk_mode_known(c.at_a(), 2));
    }
    ASSERT_NO_FATAL_FAILURE(move_focus(c, path, stranger));
    ASSERT_NO_FATAL_FAILURE(typed_once(c, 66, !stranger));
  }
  if (stranger) {
    EXPECT_EQ(c.at_a().log_count("[FakePlatform] suppress true"), 0u) << c.at_a().log_text();
    return;
  }

  // B is gone: A's keyboard and mouse come back to it.
  c.kill_b();
  EXPECT_TRUE(
      c.at_a().wait_for_log("so the keyboard and mouse are back on this computer.", kModesLimit))
      << c.at_a().log_text();
  EXPECT_TRUE(eventually([&] { return last_suppress(c.at_a()) == "false"; }, kModesLimit));
  c.script(c.a, "key 67");
  EXPECT_TRUE(eventually([&] { return key_arrivals(c.at_a(), 67) == 1; }, kModesLimit))
      << c.at_a().log_text();
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndPaths, KeysFollowTheFocus,
    ::testing::Combine(::testing::Values(Mode::kTrusted, Mode::kLayout, Mode::kDesk,
                                         Mode::kStranger),
                       ::testing::Values(Path::kCrossing, Path::kSwitchTo, Path::kClaimFocus,
                                         Path::kMonitorButtons, Path::kRestart)),
    [](const auto& info) {
      return name_of(std::get<0>(info.param)) + name_of(std::get<1>(info.param));
    });

// B takes nothing from A: A trusts B, B trusts nobody. Whichever way the focus went to B, the
// key typed on A right away comes back to A, and A's keyboard and mouse are its own again.
class ATargetThatRefuses : public ::testing::TestWithParam<Path> {};

TEST_P(ATargetThatRefuses, LeavesTheKeyboardWithA) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  TwoComputers c;
  ASSERT_TRUE(c.set_up(Mode::kOneWay, false));
  ASSERT_NO_FATAL_FAILURE(KeysFollowTheFocus::move_focus(c, GetParam(), false));
  ASSERT_NO_FATAL_FAILURE(KeysFollowTheFocus::typed_once(c, 65, false));
  EXPECT_TRUE(c.at_a().wait_for_log(
      "computer-2 did not take the keyboard and mouse, so they are back on this computer.",
      kModesLimit))
      << c.at_a().log_text();
  EXPECT_TRUE(eventually([&] { return last_suppress(c.at_a()) == "false"; }, kModesLimit));
  EXPECT_EQ(c.at_b().log_count("[FakePlatform] inject type=6"), 0u) << c.at_b().log_text();
}

INSTANTIATE_TEST_SUITE_P(Paths, ATargetThatRefuses,
                         ::testing::Values(Path::kSwitchTo, Path::kClaimFocus),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace veldrune::testing
