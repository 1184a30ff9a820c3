#include "core/input/focus.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

const FocusSelf kSelf{"desk-a-111111", "Desk A", true};

FocusClaim claim_for(std::string claimer, std::uint8_t code = 15) {
  FocusClaim claim = default_focus_claim(0);
  claim.claimer_node_id = std::move(claimer);
  claim.requested_monitor_input_code = code;
  return claim;
}

PeerInfo record(std::string node_id, std::int32_t input_port = 54322) {
  PeerInfo p;
  p.node_id = std::move(node_id);
  p.machine_name = "Desk B";
  p.input_port = input_port;
  p.address = SocketAddress{IpAddress::v4(10, 0, 0, 2), 54321};
  return p;
}

TEST(FocusClaims, ClaimRules) {
  const SocketAddress b_input{IpAddress::v4(10, 0, 0, 2), 54322};
  struct Case {
    const char* what;
    FocusState current;
    FocusClaim claim;
    FocusSelf self;
    std::optional<PeerInfo> claimer;
    std::optional<FocusChange> want;
  };
  const Case cases[] = {
      {"blank claimer", {}, claim_for("  "), kSelf, std::nullopt, std::nullopt},
      {"this computer by node id",
       {},
       claim_for("DESK-A-111111", 17),
       kSelf,
       std::nullopt,
       FocusChange{{"desk-a-111111", kFocusLocal}, {"desk-a-111111", std::nullopt, true, 1, 17}}},
      {"this computer by machine name",
       {"desk-b", kFocusShare},
       claim_for("desk a"),
       kSelf,
       std::nullopt,
       FocusChange{{"desk-a-111111", kFocusLocal}, {"desk-a-111111", std::nullopt, true, 1, 15}}},
      {"this computer already holds it",
       {"Desk-A-111111", kFocusLocal},
       claim_for("desk a"),
       kSelf,
       std::nullopt,
       std::nullopt},
      {"another computer, discovered",
       {},
       claim_for("desk-b"),
       kSelf,
       record("Desk-B"),
       FocusChange{{"desk-b", kFocusShare}, {"desk-b", b_input, false, 2, 15}}},
      {"another computer, not sharing this input",
       {},
       claim_for("desk-b"),
       FocusSelf{kSelf.node_id, kSelf.machine_name, false},
       record("desk-b"),
       FocusChange{{"desk-b", kFocusNone}, {"desk-b", b_input, false, 0, 15}}},
      {"the same claim again",
       {"DESK-B", kFocusShare},
       claim_for("desk-b"),
       kSelf,
       record("desk-b"),
       std::nullopt},
      {"not discovered yet",
       {},
       claim_for("desk-b"),
       kSelf,
       std::nullopt,
       FocusChange{{"desk-b", kFocusNone}, {"desk-b", std::nullopt, false, 0, 15}}},
      {"the heartbeat arrived: only the kind changes",
       {"desk-b", kFocusNone},
       claim_for("desk-b"),
       kSelf,
       record("desk-b"),
       FocusChange{{"desk-b", kFocusShare}, {"desk-b", b_input, false, 2, 15}}},
      {"found by machine name: no endpoint",
       {},
       claim_for("Desk B"),
       kSelf,
       record("desk-b"),
       FocusChange{{"Desk B", kFocusNone}, {"Desk B", std::nullopt, false, 0, 15}}},
      {"no input port",
       {},
       claim_for("desk-b"),
       kSelf,
       record("desk-b", 0),
       FocusChange{{"desk-b", kFocusNone}, {"desk-b", std::nullopt, false, 0, 15}}},
      {"input port out of range",
       {},
       claim_for("desk-b"),
       kSelf,
       record("desk-b", 70000),
       FocusChange{{"desk-b", kFocusNone}, {"desk-b", std::nullopt, false, 0, 15}}},
  };
  for (const Case& c : cases) {
    auto got = apply_focus_claim(c.current, c.claim, c.self, c.claimer);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->state, c.want->state) << c.what;
    EXPECT_EQ(got->event, c.want->event) << c.what;
  }
}

TEST(FocusClaims, ReleaseAndRecheck) {
  EXPECT_TRUE(release_clears({"Desk-B", kFocusShare}, "desk-b"));
  EXPECT_FALSE(release_clears({"desk-c", kFocusShare}, "desk-b"));
  EXPECT_FALSE(release_clears({}, "desk-b"));
  EXPECT_TRUE(holder_awaits_record({"desk-b", kFocusNone}, "DESK-B"));
  EXPECT_FALSE(holder_awaits_record({"desk-b", kFocusShare}, "desk-b"));
  EXPECT_FALSE(holder_awaits_record({"desk-c", kFocusNone}, "desk-b"));
  EXPECT_FALSE(holder_awaits_record({}, "desk-b"));
}

TEST(FocusClaims, FindsByIdThenByName) {
  auto table = PeerTable::create(utc_now_ticks, false);
  SocketAddress from{IpAddress::v4(10, 0, 0, 2), 54321};
  PeerInfo b = record("desk-b");
  PeerInfo c = record("DESK-C");
  c.machine_name = "desk-b";  // a name equal to another computer's node id
  table->upsert_peer(b, from);
  table->upsert_peer(c, from);
  EXPECT_EQ(find_peer_by_id_or_name(*table, "desk-b")->node_id, "desk-b");
  EXPECT_EQ(find_peer_by_id_or_name(*table, "desk-c")->node_id, "DESK-C");
  EXPECT_EQ(find_peer_by_id_or_name(*table, "Desk B")->node_id, "desk-b");
  EXPECT_FALSE(find_peer_by_id_or_name(*table, "desk-d"));
}

}  // namespace
}  // namespace veldrune
