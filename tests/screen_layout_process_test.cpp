// The pointer crossing between two computers that a screen layout places side by side: engines
// on the scripted test platform, each in its own network namespace on one bridge, one
// 1920x1080 screen of 520x290 mm each. The layout word on one computer reaches the other,
// an edge hit hands the keyboard and mouse over at the true-to-size point, the other computer's
// left edge brings them back, a computer that stops answering gives them back within 3 s, and
// the keep-local and find-pointer shortcuts do what they say.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "tests/harness/input_hosts.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLayoutLimit = 20s;

// The position of `shortcut` in the last list of shortcuts the engine handed to its capture.
std::optional<std::size_t> hotkey_index(const AgentSandbox& box, std::string_view shortcut) {
  auto lists = lines_with(box.log_text(), "[FakePlatform] hotkeys [");
  if (lists.empty()) return std::nullopt;
  std::string_view list = lists.back();
  list = list.substr(list.find('[', list.find("hotkeys")) + 1);
  list = list.substr(0, list.rfind(']'));
  std::size_t index = 0;
  while (!list.empty()) {
    std::size_t comma = list.find(", ");
    if (list.substr(0, comma) == shortcut) return index;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
    ++index;
  }
  return std::nullopt;
}

// "suppress true" or "suppress false": the capture's last word on holding input back.
std::string last_suppress_line(const AgentSandbox& box) {
  auto lines = lines_with(box.log_text(), "[FakePlatform] suppress ");
  if (lines.empty()) return {};
  return lines.back().substr(lines.back().find("suppress "));
}

// The flash counter in the state document, -1 while unreadable.
std::int64_t flash_seq(const AgentSandbox& box) {
  auto doc = parse_json(read_text(box.state_path()));
  if (!doc) return -1;
  const auto seq = doc->value("/flash/seq"_json_pointer, nlohmann::json());
  return seq.is_number_integer() ? seq.get<std::int64_t>() : -1;
}

// Both ends of the crossing segment pair in the state document name the other computer.
bool shows_layout_segments(const AgentSandbox& box, std::string_view other) {
  std::string text = read_text(box.state_path());
  auto at = text.find("\"segments\"");
  return at != std::string::npos && text.find(std::string(other), at) != std::string::npos;
}

TEST(ScreenLayoutProcess, PointerCrossesToTheComputerBesideTheEdgeAndBack) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  auto rig = Rig::create(2);
  ASSERT_TRUE(rig) << rig.error();
  InputHost a = prepare_input_host((*rig)->host(0), "computer-1-aaaaaa");
  InputHost b = prepare_input_host((*rig)->host(1), "computer-2-bbbbbb");
  write_trusted(a, {&b});
  write_trusted(b, {&a});
  std::vector<Child> engines;
  for (InputHost* h : {&a, &b}) {
    AgentSandbox& box = h->host->box();
    box.set_env("VELDRUNE_TEST_SCREENS", "FAKE1:0,0,1920,1080,520,290,100");
    box.set_env("VELDRUNE_TEST_CAPTURE_FILE", (box.home() / "capture.txt").string());
    engines.push_back(h->host->start_engine());
  }
  AgentSandbox& at_a = a.host->box();
  AgentSandbox& at_b = b.host->box();
  for (AgentSandbox* box : {&at_a, &at_b}) {
    ASSERT_TRUE(box->wait_until_listening()) << box->log_text();
  }
  ASSERT_TRUE(at_a.wait_for_log("Peer computer-2 at", kLayoutLimit)) << at_a.log_text();
  ASSERT_TRUE(at_b.wait_for_log("Peer computer-1 at", kLayoutLimit)) << at_b.log_text();

  // A places B to its right; B trusts A, so it takes the layout without asking.
  const std::string place =
      fmt::format(R"(layout_set:{{"placements":{{"{}":{{"x":0,"y":0}},"{}":{{"x":520,"y":0}}}}}})",
                  a.node_id, b.node_id);
  ASSERT_EQ(a.host->client({"send", place}).status, 0);
  ASSERT_TRUE(
      at_b.wait_for_log("[Screen layout] computer-1 changed the screen layout.", kLayoutLimit))
      << at_b.log_text();
  ASSERT_TRUE(eventually([&] { return shows_layout_segments(at_a, b.node_id); }, kLayoutLimit))
      << read_text(at_a.state_path());
  ASSERT_TRUE(eventually([&] { return shows_layout_segments(at_b, a.node_id); }, kLayoutLimit))
      << read_text(at_b.state_path());

  // The right edge of A at two thirds of its height leads 2 px into B at the same height.
  const std::filesystem::path script_a = at_a.home() / "capture.txt";
  const std::filesystem::path script_b = at_b.home() / "capture.txt";
  auto cross_to_b = [&] {
    append_script(script_a, {"edge 2 1919 720"});
    return at_a.wait_for_log("[Screen layout] Pointer moved to computer-2's screen.", kLayoutLimit);
  };
  ASSERT_TRUE(cross_to_b()) << at_a.log_text();
  EXPECT_TRUE(at_b.wait_for_log("[FakePlatform] pointer at 2 720", kLayoutLimit))
      << at_b.log_text();
  EXPECT_TRUE(
      at_b.wait_for_log("keyboard and mouse are on this computer's screen now", kLayoutLimit));

  // A's moves are injected on B; 100 px left from B's left edge bring the pointer back to A,
  // 2 px inside A's right edge.
  append_script(script_a, {"move 30 0", "key 65"});
  EXPECT_TRUE(at_b.wait_for_log("[FakePlatform] inject type=1 vk=0 dx=30", kLayoutLimit))
      << at_b.log_text();
  EXPECT_TRUE(at_b.wait_for_log("[FakePlatform] inject type=6 vk=65", kLayoutLimit))
      << at_b.log_text();
  append_script(script_a, {"move -20 0", "move -20 0", "move -20 0", "move -20 0", "move -20 0"});
  ASSERT_TRUE(
      at_a.wait_for_log("[Screen layout] Pointer is back on this computer's screen.", kLayoutLimit))
      << at_a.log_text() << at_b.log_text();
  EXPECT_TRUE(at_a.wait_for_log("[FakePlatform] pointer at 1917 720", kLayoutLimit))
      << at_a.log_text();
  EXPECT_TRUE(at_b.wait_for_log("keyboard and mouse went with it", kLayoutLimit))
      << at_b.log_text();

  // ScrollLock keeps the pointer on A: the edge leads nowhere until it is pressed again.
  auto keep_local = hotkey_index(at_a, "ScrollLock");
  ASSERT_TRUE(keep_local) << at_a.log_text();
  // The capture takes A's input back once the keyboard and mouse are home; each shortcut runs
  // on a thread of its own, so the edge hit waits until the shortcut has done its work.
  ASSERT_TRUE(
      eventually([&] { return last_suppress_line(at_a) == "suppress false"; }, kLayoutLimit));
  append_script(script_a, {fmt::format("hotkey {}", *keep_local)});
  ASSERT_TRUE(at_a.wait_for_log("The pointer stays on this computer until you press ScrollLock",
                                kLayoutLimit));
  append_script(script_a, {"edge 2 1919 500"});
  EXPECT_TRUE(at_a.wait_for_log("no crossing (kept local", kLayoutLimit)) << at_a.log_text();
  append_script(script_a, {fmt::format("hotkey {}", *keep_local)});
  EXPECT_TRUE(
      at_a.wait_for_log("The pointer can cross to the other computers again.", kLayoutLimit));

  // The find-pointer shortcut on B lights B's screen: the state document's counter moves on.
  const std::int64_t flashes = flash_seq(at_b);
  auto find = hotkey_index(at_b, "Ctrl+Alt+F");
  ASSERT_TRUE(find) << at_b.log_text();
  append_script(script_b, {fmt::format("hotkey {}", *find)});
  EXPECT_TRUE(eventually([&] { return flash_seq(at_b) > flashes; }, kLayoutLimit))
      << read_text(at_b.state_path());

  // B's engine dies while it has A's keyboard and mouse: A has them back within 3 s.
  ASSERT_TRUE(eventually(
      [&] {
        return lines_with(at_a.log_text(), "Pointer moved to computer-2's screen.").size() == 1;
      },
      kLayoutLimit));
  append_script(script_a, {"edge 2 1919 300"});
  ASSERT_TRUE(eventually(
      [&] {
        return lines_with(at_a.log_text(), "Pointer moved to computer-2's screen.").size() == 2;
      },
      kLayoutLimit))
      << at_a.log_text();
  ASSERT_TRUE(at_b.wait_for_log("[FakePlatform] pointer at 2 300", kLayoutLimit));
  const auto killed = std::chrono::steady_clock::now();
  engines[1].signal(SIGKILL);
  EXPECT_EQ(engines[1].wait_for(10s), 128 + SIGKILL);
  ASSERT_TRUE(at_a.wait_for_log("computer-2 stopped answering", 10s)) << at_a.log_text();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 4s) << "with the time the log takes";
  EXPECT_TRUE(at_a.wait_for_log("[FakePlatform] pointer at 1917 300", kLayoutLimit))
      << at_a.log_text();

  a.host->client({"send", "quit"});
  EXPECT_EQ(engines[0].wait_for(10s), 0);
}

}  // namespace
}  // namespace veldrune::testing
