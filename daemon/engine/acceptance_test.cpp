// Who counts as accepted, across every way a computer can be: trusted by hand, proven by a
// monitor check, placed in the screen layout, admitted to the desk by the approved
// administrator, or only heard of; and an accepted computer counts at an address only once it
// proved its key there.
#include "daemon/engine/acceptance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/layout/screen_layout.hpp"
#include "core/policy/site_policy.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/offices/desks.hpp"
#include "daemon/engine/testing/test_engine.hpp"

namespace veldrune {
namespace {

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

PeerInfo heard(const std::string& id, const std::string& key, const char* address,
               const std::string& monitor = "") {
  PeerInfo p;
  p.node_id = id;
  p.machine_name = id;
  p.node_key = key;
  p.monitor_group_key = monitor;
  p.address = SocketAddress{ip(address), 54321};
  return p;
}

class AcceptanceTest : public ::testing::Test {
 protected:
  AcceptanceTest() {
    EngineParts parts = testing::test_engine_parts(
        dir.path(), utc_now_ticks,
        {{.node_id = "tools", .key = "KT", .allow_tools = true},
         {.node_id = "monitor", .key = "KM", .same_monitor = true},
         {.node_id = "checked", .key = "KC", .proven_utc = utc_now_ticks()},
         {.node_id = "pinned", .key = "KP"},
         {.node_id = "declined", .key = "KD", .proof_failed_utc = utc_now_ticks()}});
    parts.config->value.DetectedMonitorFingerprint = "mon-1";
    testing::add_quiet_discovery(parts);
    Layout layout;
    layout.placements["me"] = Placement{.key = public_key_text(*parts.identity)};
    layout.placements["placed"] = Placement{.key = "KL"};
    parts.layout = std::make_shared<LayoutState>("me", dir.path() / "layout.json", layout);
    engine = std::make_shared<Engine>(std::move(parts));
    engine->discovery->set_accepted_lookup([this](std::string_view id, std::string_view key) {
      return is_accepted_computer(*engine, id, key);
    });
    // The administrator the user approved admitted "desk" with its key.
    SitePolicy site;
    site.holder_id = "adm";
    site.ver = 1;
    site.members = {{"desk", "KA"}};
    store_site_policy(*engine, sign_site_policy(site, *admin));
    engine->maintenance.desk_mode = true;
    engine->peer_tables.b->upsert_peer(heard("desk", "KA", "10.0.0.5", "mon-1"),
                                       {ip("10.0.0.5"), 54321});
  }

  testing::TempDir dir;
  std::shared_ptr<const Identity> admin = generate_identity();
  std::shared_ptr<Engine> engine;
};

TEST_F(AcceptanceTest, EachWayOfBeingAcceptedCountsOnlyWithItsKey) {
  struct Case {
    const char* what;
    const char* id;
    const char* key;
    ComputerAcceptance want;
  };
  const Case cases[] = {
      {"tools allowed by hand", "TOOLS", "KT", {.user = {.tools = true}}},
      {"on this monitor by hand", "monitor", "KM", {.user = {.same_monitor = true}}},
      {"proven by a monitor check", "checked", "KC", {.user = {.same_monitor = true}}},
      {"placed in the layout", "Placed", "KL", {.placed = true}},
      {"admitted to this desk", "desk", "KA", {.desk = true}},
      {"its key only pinned", "pinned", "KP", {}},
      {"declined", "declined", "KD", {}},
      {"a stranger", "stranger", "KS", {}},
      {"a trusted node id with another key", "tools", "KS", {}},
      {"a placed node id with another key", "placed", "KS", {}},
      {"an admitted node id with another key", "desk", "KS", {}},
      {"no key", "tools", "", {}},
  };
  for (const Case& c : cases) {
    const ComputerAcceptance got = computer_acceptance(*engine, c.id, c.key);
    EXPECT_EQ(got.user, c.want.user) << c.what;
    EXPECT_EQ(got.placed, c.want.placed) << c.what;
    EXPECT_EQ(got.desk, c.want.desk) << c.what;
    EXPECT_EQ(is_accepted_computer(*engine, c.id, c.key), c.want.any()) << c.what;
  }
  // Desk membership holds while desks are in force.
  engine->maintenance.desk_mode = false;
  EXPECT_FALSE(is_accepted_computer(*engine, "desk", "KA"));
}

TEST_F(AcceptanceTest, AnAcceptedComputerCountsOnlyAtAnAddressWhereItProvedItsKey) {
  const PeerInfo there = heard("tools", "KT", "10.0.0.2");
  const PeerInfo copied = heard("tools", "KT", "10.0.0.66");
  const PeerInfo stranger = heard("stranger", "KS", "10.0.0.3");
  EXPECT_FALSE(accepted_at(*engine, there)) << "not proven yet";
  engine->discovery->address_proven("tools", "KT", ip("10.0.0.2"));
  engine->discovery->address_proven("stranger", "KS", ip("10.0.0.3"));
  EXPECT_TRUE(accepted_at(*engine, there));
  EXPECT_FALSE(accepted_at(*engine, copied));
  EXPECT_FALSE(accepted_at(*engine, stranger));
  PeerInfo no_address = there;
  no_address.address.reset();
  EXPECT_FALSE(accepted_at(*engine, no_address));
}

TEST_F(AcceptanceTest, TheKeyboardGoesToThisMonitorsComputersThePlacedOnesOrTheDesksAlone) {
  struct Case {
    const char* what;
    const char* id;
    const char* key;
    bool outside_desks;
    bool at_a_desk;
  };
  const Case cases[] = {
      {"tools allowed by hand", "tools", "KT", false, false},
      {"on this monitor by hand", "monitor", "KM", true, false},
      {"proven by a monitor check", "checked", "KC", true, false},
      {"placed in the layout, not heard", "placed", "KL", true, false},
      {"admitted to this desk and heard", "desk", "KA", false, true},
      {"admitted, with another key", "desk", "KS", false, false},
      {"a stranger", "stranger", "KS", false, false},
  };
  for (bool desks : {false, true}) {
    engine->maintenance.desk_mode = desks;
    for (const Case& c : cases) {
      EXPECT_EQ(accepted_for_input(*engine, c.id, c.key), desks ? c.at_a_desk : c.outside_desks)
          << c.what << (desks ? " (desks in force)" : "");
    }
  }
  EXPECT_TRUE(node_accepted_for_input(*engine, "desk")) << "heard, with its admitted key";
  EXPECT_FALSE(node_accepted_for_input(*engine, "monitor")) << "not heard, desks in force";
  engine->maintenance.desk_mode = false;
  EXPECT_TRUE(node_accepted_for_input(*engine, "monitor")) << "named on this monitor";
  EXPECT_TRUE(node_accepted_for_input(*engine, "placed")) << "placed with a key";
  EXPECT_FALSE(node_accepted_for_input(*engine, "tools"));

  // Sent to by address: only where it proved its key.
  const PeerInfo there = heard("monitor", "KM", "10.0.0.7");
  EXPECT_FALSE(accepted_for_input_at(*engine, there));
  engine->discovery->address_proven("monitor", "KM", ip("10.0.0.7"));
  EXPECT_TRUE(accepted_for_input_at(*engine, there));
  EXPECT_FALSE(accepted_for_input_at(*engine, heard("monitor", "KM", "10.0.0.66")));
  engine->discovery->address_proven("tools", "KT", ip("10.0.0.8"));
  EXPECT_FALSE(accepted_for_input_at(*engine, heard("tools", "KT", "10.0.0.8")));
}

}  // namespace
}  // namespace veldrune
