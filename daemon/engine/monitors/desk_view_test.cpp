#include "daemon/engine/monitors/desk_view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace veldrune {
namespace {

constexpr Ticks kNow = 1'000'000'000'000;
constexpr Ticks kSecond = 10'000'000;

ScreenInfo monitor_screen(std::string key, std::string name = "Wide") {
  ScreenInfo s;
  s.id = "0";
  s.name = std::move(name);
  s.key = std::move(key);
  s.width = 1920;
  s.height = 1080;
  s.width_mm = 600;
  s.height_mm = 340;
  return s;
}

PeerInfo peer(std::string node, std::string name, std::string group, Ticks age = kSecond) {
  PeerInfo p;
  p.node_id = std::move(node);
  p.machine_name = std::move(name);
  p.monitor_group_key = std::move(group);
  p.last_seen = kNow - age;
  return p;
}

PortEntry port_entry(std::string node, std::string name, PortAssignment a) {
  return PortEntry{std::move(node), std::move(name), std::move(a)};
}

// Me and B show the monitor "mon-1"; X and Y another one, "mon-2".
DeskViewFacts two_monitors() {
  DeskViewFacts f;
  f.own_node_id = "me";
  f.own_machine_name = "Mine";
  f.own_group_key = "mon-1";
  f.computers = {{"me", {monitor_screen("mon-1")}},
                 {"b", {monitor_screen("mon-1")}},
                 {"x", {monitor_screen("mon-2", "Tall")}},
                 {"y", {monitor_screen("mon-2", "Tall")}}};
  f.reported = f.computers;
  f.peers = {peer("b", "Bee", "mon-1"), peer("x", "Ex", "mon-2"), peer("y", "Why", "mon-2")};
  f.group = {f.peers[0]};
  f.now = kNow;
  return f;
}

const J& screen_of(const J& view, std::string_view key) {
  for (const J& s : view.find("screens")->items())
    if (s.find("key")->text() == key) return s;
  ADD_FAILURE() << "no desk screen " << key;
  static const J none;
  return none;
}

// Each input record as "name code holder how maybe empty", in the written order.
std::vector<std::string> inputs_of(const J& screen) {
  std::vector<std::string> out;
  for (const J& r : screen.find("inputs")->items()) {
    std::string maybe;
    for (const J& m : r.find("maybe")->items()) maybe += std::string(m.text()) + ",";
    out.push_back(
        std::string(r.find("name")->text()) + " " + std::to_string(r.find("code")->as_int()) + " " +
        std::string(r.find("node_id")->text()) + " " + std::string(r.find("how")->text()) + " [" +
        maybe + "] " + (r.find("empty")->as_bool() ? "empty" : "-"));
  }
  return out;
}

TEST(DeskView, OwnMonitorInputsComeFromThePortModelSortedByName) {
  PortAssignment me{{}, true, 15, kSureConfirmed};
  PortAssignment b{{}, true, 17, kSureDeduced};
  PortAssignment c{{17, 27}, false, 0, kSureNone};
  // Known but without a certainty: a guess, not a holder.
  PortAssignment d{{3}, true, 3, kSureNone};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> inputs, empty;
    std::vector<PortEntry> ports;
    std::vector<std::string> want;
  } cases[] = {
      {"holders, guesses and an empty input",
       {17, 15, 27, 3},
       {27, 15},
       {port_entry("me", "Mine", me), port_entry("b", "Bee", b), port_entry("c", "Sea", c),
        port_entry("d", "Dee", d)},
       {"DP 1 15 me confirmed [] -", "DVI 1 3  unknown [Dee,] -", "HDMI 1 17 b deduced [Sea,] -",
        "USB-C 27  unknown [Sea,] empty"}},
      {"two computers on one input: the first holds it",
       {15},
       {},
       {port_entry("me", "Mine", me), port_entry("b", "Bee", {{}, true, 15, kSureConfirmed})},
       {"DP 1 15 me confirmed [] -"}},
      {"no inputs known", {}, {15}, {port_entry("me", "Mine", me)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeskViewFacts f = two_monitors();
    f.own_inputs = c.inputs;
    f.empty_inputs = c.empty;
    f.ports.entries = c.ports;
    EXPECT_EQ(inputs_of(screen_of(desk_view_json(f), "mon-1")), c.want);
  }
}

TEST(DeskView, AnotherMonitorsInputsComeFromWhatItsComputersAnnounce) {
  struct Case {
    const char* what;
    std::function<void(DeskViewFacts&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"a confirmed holder and an input one computer found empty",
       [](DeskViewFacts& f) {
         f.peers[1].port = {kCableDp, true, {15, 17}, kSureConfirmed, {}};
         f.peers[1].monitor_input_code = 15;
         f.peers[2].port = {kCableUnknown, {}, {}, kSureNone, {17}};
         f.peers[2].monitor_input_code = 17;  // not sure: holds nothing
       },
       {"DP 1 15 x confirmed [] -", "HDMI 1 17  unknown [] empty"}},
      {"the list comes from the first computer announcing one",
       [](DeskViewFacts& f) {
         f.peers[2].port = {kCableUnknown, {}, {18, 17}, kSureDeduced, {}};
         f.peers[2].monitor_input_code = 18;
       },
       {"HDMI 1 17  unknown [] -", "HDMI 2 18 y deduced [] -"}},
      {"a silent computer is not heard",
       [](DeskViewFacts& f) {
         f.peers[1].port = {kCableDp, true, {15}, kSureConfirmed, {}};
         f.peers[1].monitor_input_code = 15;
         f.peers[1].last_seen = kNow - 4 * kSecond;
       },
       {}},
      {"a computer the desk keeps out is not heard",
       [](DeskViewFacts& f) {
         f.peers[1].port = {kCableDp, true, {15}, kSureConfirmed, {}};
         f.peers[1].monitor_input_code = 15;
         f.hidden = {"X"};
       },
       {}},
      {"a computer on another monitor group is not heard",
       [](DeskViewFacts& f) {
         f.peers[1].port = {kCableDp, true, {15}, kSureConfirmed, {}};
         f.peers[1].monitor_input_code = 15;
         f.peers[1].monitor_group_key = "mon-9";
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeskViewFacts f = two_monitors();
    f.own_inputs = {15, 17};  // this computer's own monitor: never mixed into another's
    c.change(f);
    EXPECT_EQ(inputs_of(screen_of(desk_view_json(f), "mon-2")), c.want);
  }
}

TEST(DeskView, ComputersOnOneMonitorShareAnEntryThatShowsTheFocusedOne) {
  DeskViewFacts f = two_monitors();
  f.group.push_back(peer("s", "Silent", "mon-1"));
  f.group.push_back(peer("w", "Waiting", "mon-1", 5 * kSecond));
  f.group.back().signin = true;

  auto computers = [](const J& screen) {
    std::vector<std::string> out;
    for (const J& c : screen.find("computers")->items())
      out.push_back(std::string(c.find("node_id")->text()) + " " +
                    (c.find("online")->as_bool() ? "online " : "offline ") +
                    std::string(c.find("reason")->text()));
    return out;
  };
  J view = desk_view_json(f);
  EXPECT_EQ(view.find("screens")->items().size(), 2u);
  const J& own = screen_of(view, "mon-1");
  EXPECT_EQ(computers(own), (std::vector<std::string>{"me online ", "b online ",
                                                      "s online It doesn't report its screens.",
                                                      "w offline At its sign-in screen."}));
  EXPECT_TRUE(own.find("this")->as_bool());
  EXPECT_FALSE(screen_of(view, "mon-2").find("this")->as_bool());
  EXPECT_EQ(own.find("showing")->text(), "");

  f.focus_is_local = true;
  EXPECT_EQ(screen_of(desk_view_json(f), "mon-1").find("showing")->text(), "me");
  f.focus_is_local = false;
  f.peers[0].is_focused = true;
  f.pointer = {"b", std::nullopt};
  view = desk_view_json(f);
  EXPECT_EQ(screen_of(view, "mon-1").find("showing")->text(), "b");
  EXPECT_TRUE(screen_of(view, "mon-1").find("pointer")->as_bool());
  EXPECT_FALSE(screen_of(view, "mon-2").find("pointer")->as_bool());
}

TEST(DeskView, SizeFromPixelsIsDoubtfulWhenTheReportedShapeDisagrees) {
  struct Case {
    std::uint32_t w_mm, h_mm, set_w;
    const char* source;
    bool doubtful;
  } cases[] = {
      {600, 340, 0, "monitor", false},  // 1.765 against 1.778
      {600, 600, 0, "monitor", true},
      {600, 600, 600, "set", false},
      {0, 0, 0, "estimated", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w_mm) + "x" + std::to_string(c.h_mm));
    DeskViewFacts f = two_monitors();
    f.computers = {{"me", {monitor_screen("mon-1")}}};
    f.group.clear();
    f.computers[0].screens[0].width_mm = c.w_mm;
    f.computers[0].screens[0].height_mm = c.h_mm;
    f.reported = f.computers;
    if (c.set_w) f.settings["mon-1"] = ScreenSize{"", c.set_w, 340, 0};
    const J view = desk_view_json(f);
    const J& s = screen_of(view, "mon-1");
    EXPECT_EQ(s.find("size_source")->text(), c.source);
    EXPECT_EQ(s.find("size_doubtful")->as_bool(), c.doubtful);
    EXPECT_TRUE(s.find("rotation_known")->as_bool());
    EXPECT_EQ(s.find("showing")->text(), "me");  // the only computer
  }
}

}  // namespace
}  // namespace veldrune
