#include "core/monitors/ports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldrune {
namespace {

using Codes = std::vector<std::uint8_t>;

PeerInfo peer(std::string node, std::string name, std::uint8_t code, std::uint8_t sure,
              std::uint8_t cable = kCableUnknown) {
  PeerInfo p;
  p.node_id = std::move(node);
  p.machine_name = std::move(name);
  p.monitor_input_code = code;
  p.port.sure = sure;
  p.port.cable = cable;
  return p;
}

PortAssignment known(std::uint8_t code, std::uint8_t sure) {
  PortAssignment a;
  a.known = true;
  a.code = code;
  a.sure = sure;
  return a;
}
PortAssignment open(Codes candidates) {
  PortAssignment a;
  a.candidates = std::move(candidates);
  return a;
}

struct DeductionCase {
  const char* what;
  PortFacts facts;
  std::vector<PortAssignment> expected;  // this computer first, then the peers
  std::string warning;
};

TEST(PortAssignments, Deduction) {
  auto facts = [](bool confirmed, std::uint8_t cable, std::vector<PeerInfo> peers, Codes usable,
                  CodePairs overrides = {}) {
    return PortFacts{.own_node_id = "own-1",
                     .own_machine_name = "Own",
                     .own_confirmed = confirmed,
                     .own_code = 15,
                     .own_cable = cable,
                     .overrides = std::move(overrides),
                     .peers = std::move(peers),
                     .usable = std::move(usable)};
  };
  DeductionCase cases[] = {
      {"an HDMI computer between two HDMI inputs stays open",
       facts(true, kCableDp, {peer("b", "B", 0, kSureNone, kCableHdmi)}, {15, 17, 18}),
       {known(15, kSureConfirmed), open({17, 18})},
       ""},
      {"with 18 marked empty the HDMI computer is deduced onto 17",
       facts(true, kCableDp, {peer("b", "B", 0, kSureNone, kCableHdmi)}, {15, 17}),
       {known(15, kSureConfirmed), known(17, kSureDeduced)},
       ""},
      {"a DVI cable reaches an HDMI input through an adapter",
       facts(true, kCableDp, {peer("b", "B", 0, kSureNone, kCableDvi)}, {15, 16, 18}),
       {known(15, kSureConfirmed), known(18, kSureDeduced)},
       ""},
      {"a DP cable reaches USB-C",
       facts(true, kCableUnknown, {peer("b", "B", 0, kSureNone, kCableDp)}, {15, 17, 27}),
       {known(15, kSureConfirmed), known(27, kSureDeduced)},
       ""},
      {"a second pass decides what the first one could not",
       facts(false, kCableUnknown, {peer("b", "B", 0, kSureNone, kCableHdmi)}, {15, 17}),
       {known(15, kSureDeduced), known(17, kSureDeduced)},
       ""},
      {"an announced confirmed input is taken as it is",
       facts(false, kCableUnknown, {peer("b", "B", 17, kSureConfirmed, kCableHdmi)}, {15, 17}),
       {known(15, kSureDeduced), known(17, kSureConfirmed)},
       ""},
      {"an announced deduced input is worked out again here",
       facts(true, kCableDp, {peer("b", "B", 18, kSureDeduced, kCableHdmi)}, {15, 17, 18}),
       {known(15, kSureConfirmed), open({17, 18})},
       ""},
      {"a computer without a port object is believed unless its identity was verified",
       [&] {
         auto f = facts(true, kCableDp, {peer("b", "B", 17, kSureNone), peer("c", "C", 18, 0)},
                        {15, 17, 18});
         f.peers[1].monitor_identity_verified = true;
         return f;
       }(),
       {known(15, kSureConfirmed), known(17, kSureConfirmed), known(18, kSureDeduced)},
       ""},
      {"two computers on one input are both doubted and named",
       facts(true, kCableDp,
             {peer("b", "Bea", 17, kSureConfirmed), peer("c", "Cy", 17, kSureConfirmed)},
             {15, 17, 18}),
       {known(15, kSureConfirmed), open({17, 18}), open({17, 18})},
       "Bea and Cy say they're on the same input. Choose which input each is on (… beside the "
       "input)."},
      {"an input set by hand here is never doubted; the other claimant is",
       facts(true, kCableDp,
             {peer("b", "Bea", 17, kSureConfirmed), peer("c", "Cy", 17, kSureConfirmed)},
             {15, 17, 18}, {{"b", 17}}),
       {known(15, kSureConfirmed), known(17, kSureConfirmed), known(18, kSureDeduced)},
       "Cy say they're on the same input. Choose which input each is on (… beside the input)."},
      {"a computer claiming this computer's confirmed input is doubted",
       facts(true, kCableDp, {peer("b", "Bea", 15, kSureConfirmed)}, {15, 17}),
       {known(15, kSureConfirmed), known(17, kSureDeduced)},
       "Bea say they're on the same input. Choose which input each is on (… beside the input)."},
      {"an override kept under the machine name still counts",
       facts(true, kCableDp, {peer("b", "Bea", 0, kSureNone)}, {15, 17, 18}, {{"BEA", 18}}),
       {known(15, kSureConfirmed), known(18, kSureConfirmed)},
       ""},
      {"an override of 0 is no override",
       facts(true, kCableDp, {peer("b", "Bea", 0, kSureNone, kCableHdmi)}, {15, 17}, {{"b", 0}}),
       {known(15, kSureConfirmed), known(17, kSureDeduced)},
       ""},
      {"nothing usable leaves everyone open without candidates",
       facts(false, kCableUnknown, {peer("b", "B", 0, kSureNone)}, {}),
       {open({}), open({})},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PortTable table = port_assignments(c.facts);
    ASSERT_EQ(table.entries.size(), c.expected.size());
    EXPECT_EQ(table.entries[0].node_id, "own-1");
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(table.entries[i].assignment, c.expected[i]) << "entry " << i;
    }
    EXPECT_EQ(table.same_input_warning, c.warning);
  }
}

TEST(PortAssignments, OneDeductionOpensTheNext) {
  PortFacts facts;
  facts.own_node_id = "own";
  facts.own_confirmed = true;
  facts.peers = {peer("b", "B", 0, kSureNone, kCableHdmi),
                 peer("A-x", "A", 0, kSureNone, kCableDvi)};
  facts.usable = {3, 15, 17};
  // The DVI computer fits 3 and 17, the HDMI one only 17: the HDMI one takes 17 in the first
  // pass, which leaves 3 to the DVI one in the second.
  PortTable table = port_assignments(facts);
  EXPECT_EQ(find_port_entry(table, "B")->assignment, known(17, kSureDeduced));
  EXPECT_EQ(find_port_entry(table, "a-X")->assignment, known(3, kSureDeduced));
  EXPECT_EQ(find_port_entry(table, "nobody"), nullptr);
}

TEST(MonitorInputs, LinkFirstThenFirstAnnouncingPeer) {
  PeerInfo quiet = peer("a", "A", 0, 0);
  PeerInfo telling = peer("b", "B", 0, 0);
  telling.port.inputs = {15, 17};
  EXPECT_EQ(monitor_inputs_list({15, 16}, {quiet, telling}), (Codes{15, 16}));
  EXPECT_EQ(monitor_inputs_list({}, {quiet, telling}), (Codes{15, 17}));
  EXPECT_EQ(monitor_inputs_list({}, {quiet}), Codes{});
  EXPECT_EQ(without_codes({18, 15, 17}, {17, 4}), (Codes{18, 15}));
}

TEST(OwnSwitchCode, KnownThenConfiguredOnlyWhenNothingIsKnown) {
  EXPECT_EQ(own_switch_code(known(17, kSureDeduced), {15, 17}, 15), 17);
  EXPECT_EQ(own_switch_code(open({}), {}, 16), 16);
  EXPECT_EQ(own_switch_code(open({17, 18}), {17, 18}, 15), std::nullopt);
  EXPECT_EQ(own_switch_code(open({}), {15}, 15), std::nullopt);
}

TEST(NextUntriedInput, WalksAndStartsOver) {
  Codes tried;
  Codes got;
  for (int i = 0; i < 5; ++i) got.push_back(next_untried_input(tried, {17, 18}).value_or(0));
  EXPECT_EQ(got, (Codes{17, 18, 17, 18, 17}));
  Codes untouched{4};
  EXPECT_EQ(next_untried_input(untouched, {}), std::nullopt);
  EXPECT_EQ(untouched, Codes{4});
  // Inputs tried for an earlier candidate list do not count once the list changed.
  Codes stale{16};
  EXPECT_EQ(next_untried_input(stale, {17, 18}), 17);
}

TEST(Overrides, NodeIdBeforeMachineName) {
  CodePairs overrides{{"Desk", 18}, {"B-1", 17}};
  EXPECT_EQ(override_for(overrides, "b-1", "desk"), 17);
  EXPECT_EQ(override_for(overrides, "b-2", "DESK"), 18);
  EXPECT_EQ(override_for(overrides, "b-2", ""), std::nullopt);
  EXPECT_TRUE(peer_on_input(overrides, 17, peer("b-1", "Desk", 0, 0)));
  EXPECT_FALSE(peer_on_input(overrides, 18, peer("b-1", "Desk", 0, 0)));
}

TEST(PortMessages, WritersKeepTheirOrder) {
  struct {
    J message;
    const char* text;
  } cases[] = {
      {port_set_message("b-1", 17, "from the settings"),
       R"({"message_type":"port_set","node":"b-1","code":17,"why":"from the settings"})"},
      {port_tentative_message("00112233aabbccdd", "b-1", 17, 15),
       R"({"message_type":"port_tentative","id":"00112233aabbccdd","node":"b-1","code":17,)"
       R"("previous":15,"ms":5500})"},
      {port_confirmed_message("00112233aabbccdd", "b-1", 17),
       R"({"message_type":"port_confirmed","id":"00112233aabbccdd","node":"b-1","code":17})"},
      {port_empty_message("grp", 18, false),
       R"({"message_type":"port_empty","group":"grp","code":18,"empty":false})"},
      {port_wake_message("b-1"), R"({"message_type":"port_wake","node":"b-1"})"},
      {port_switch_message("grp", 17), R"({"message_type":"port_switch","group":"grp","code":17})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_to_text(c.message), c.text);
  }
}

TEST(PortMessages, ReadersAreLenient) {
  struct {
    const char* text;
    std::uint8_t code, previous;
    bool empty;
    const char* node;
  } cases[] = {
      {R"({"code":17,"previous":15,"empty":false,"node":"b"})", 17, 15, false, "b"},
      {R"({"code":256,"previous":-1,"node":5})", 0, 0, true, ""},
      {R"({"code":"17","previous":17.5,"empty":"false"})", 0, 0, true, ""},
      {R"({"code":17.0,"empty":null,"node":null})", 17, 0, true, ""},
      {R"([1,2])", 0, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PortMessage m = read_port_message(*parse_json(c.text));
    EXPECT_EQ(m.code, c.code);
    EXPECT_EQ(m.previous, c.previous);
    EXPECT_EQ(m.empty, c.empty);
    EXPECT_EQ(m.node, c.node);
  }
  PortMessage full = read_port_message(*parse_json(
      R"({"message_type":"port_confirmed","from":"a","from_ip":"10.0.0.1","id":"x","why":"w",)"
      R"("group":"g"})"));
  EXPECT_EQ(full.kind, "port_confirmed");
  EXPECT_EQ(full.from, "a");
  EXPECT_EQ(full.from_ip, "10.0.0.1");
  EXPECT_EQ(full.id, "x");
  EXPECT_EQ(full.why, "w");
  EXPECT_EQ(full.group, "g");
}

TEST(PortWords, PortSetArguments) {
  struct {
    const char* text;
    bool ok;
    const char* id;
    std::uint8_t code;
  } cases[] = {
      {R"({"id":"b-1","code":17})", true, "b-1", 17},
      {R"({"id":" b-1 ","code":"17"})", true, "b-1", 17},
      {R"({"code":0})", true, "", 0},
      {R"({"id":"b-1"})", true, "b-1", 0},
      {R"({"code":255.0})", true, "", 255},
      {R"({"code":300})", false, "", 0},
      {R"({"code":"300"})", false, "", 0},
      {R"({"code":-1})", false, "", 0},
      {R"({"code":17.5})", false, "", 0},
      {R"({"code":"seventeen"})", false, "", 0},
      {R"({"code":"+17"})", false, "", 0},
      {R"({"code":true})", false, "", 0},
      {R"({"id":7,"code":17})", false, "", 0},
      {R"(not json)", false, "", 0},
      {R"([17])", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = read_port_set_args(c.text);
    ASSERT_EQ(args.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(args.error(), "That could not be read.");
      continue;
    }
    EXPECT_EQ(args->id, c.id);
    EXPECT_EQ(args->code, c.code);
  }
}

TEST(PortWords, PortEmptyArguments) {
  struct {
    const char* text;
    const char* error;
    std::uint8_t code;
    bool empty;
    const char* key;
  } cases[] = {
      {R"({"code":18})", "", 18, true, ""},
      {R"({"code":"18","empty":"true","key":"  grp "})", "", 18, true, "grp"},
      {R"({"code":18,"empty":false})", "", 18, false, ""},
      {R"({"code":18,"empty":"yes"})", "", 18, false, ""},
      {R"({"code":0})", "Which input?", 0, true, ""},
      {R"({"code":256})", "Which input?", 0, true, ""},
      {R"({"empty":true})", "Which input?", 0, true, ""},
      {R"(not json)", "That could not be read.", 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto args = read_port_empty_args(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error(), c.error);
      continue;
    }
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->code, c.code);
    EXPECT_EQ(args->empty, c.empty);
    EXPECT_EQ(args->key, c.key);
  }
}

TEST(PortWords, Sentences) {
  auto args = [](std::string key, std::uint8_t code, bool empty) {
    return PortEmptyArgs{std::move(key), code, empty};
  };
  struct {
    PortEmptyArgs args;
    bool confirmed;
    std::string own_group;
    std::string error, group;
    bool here;
  } cases[] = {
      {args("", 15, true), true, "grp", "This computer is on DP 1.", "", false},
      {args("", 15, false), true, "grp", "", "grp", true},
      {args("", 15, true), false, "grp", "", "grp", true},
      {args("", 17, true), true, "", "This computer isn't on a monitor it can switch.", "", false},
      {args("other", 17, true), true, "", "", "other", false},
      {args("GRP", 17, true), true, "grp", "", "GRP", true},
      {args("other", 17, true), true, "grp", "", "other", false},
  };
  for (const auto& c : cases) {
    auto plan = plan_port_empty(c.args, c.confirmed, 15, c.own_group);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->group, c.group);
    EXPECT_EQ(plan->here, c.here);
  }
  EXPECT_EQ(port_empty_done_text(18, true), "HDMI 2 is marked as empty.");
  EXPECT_EQ(port_empty_done_text(27, false), "USB-C can be used again.");
  EXPECT_EQ(port_empty_done_text(99, false), "Input 99 can be used again.");
  EXPECT_EQ(screens_page_why("Ada's Mac"), "chosen on Ada's Mac's Screens page");
  EXPECT_EQ(telling_line("b-1", 17), "[Monitor Port] Telling b-1 it is on HDMI 1.");
  EXPECT_EQ(telling_line("b-1", 0), "[Monitor Port] Telling b-1 it is on an unknown input.");
}

}  // namespace
}  // namespace veldrune
