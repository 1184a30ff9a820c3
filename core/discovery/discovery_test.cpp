#include "core/discovery/discovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/peers/identity.hpp"
#include "core/peers/signed_messages.hpp"
#include "core/testing/eventually.hpp"
#include "core/testing/network_namespace.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/udp_port.hpp"
#include "core/text.hpp"

namespace veldrune {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::free_udp_port;
using testing::in_own_network;

constexpr Ticks kStart = 638'000'000'000'000'000;
constexpr Ticks kMs = 10'000;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<Ticks>> now = std::make_shared<std::atomic<Ticks>>(kStart);
  Clock clock() const {
    return [now = now] { return now->load(); };
  }
  void advance(Ticks ticks) const { *now += ticks; }
};

SocketAddress at(std::uint8_t last, std::uint16_t port = 54321) {
  return SocketAddress{IpAddress::v4(10, 0, 0, last), port};
}

PeerInfo record(std::string node_id, std::string group = "") {
  PeerInfo p = default_heartbeat(kStart);
  p.node_id = std::move(node_id);
  p.monitor_group_key = std::move(group);
  return p;
}

// Node ids the listeners of a table heard, as "added:x", "updated:x", "removed:x".
struct Events {
  std::mutex lock;
  std::vector<std::string> seen;
  void listen(PeerTable& table) {
    table.on_added([this](const PeerInfo& p) { add("added:" + p.node_id); });
    table.on_updated([this](const PeerInfo& p) { add("updated:" + p.node_id); });
    table.on_changed([this](const PeerInfo& p) { add("changed:" + p.node_id); });
    table.on_removed([this](const PeerInfo& p) { add("removed:" + p.node_id); });
  }
  void add(std::string event) {
    std::lock_guard guard(lock);
    seen.push_back(std::move(event));
  }
  std::vector<std::string> take() {
    std::lock_guard guard(lock);
    return std::exchange(seen, {});
  }
};

TEST(PeerTable, RecordsExpireAfter8000MsOfSilence) {
  FakeClock clock;
  auto table = PeerTable::create(clock.clock(), false);
  Events events;
  events.listen(*table);

  ASSERT_TRUE(table->upsert_peer(record("quiet"), at(2)));
  ASSERT_TRUE(table->upsert_peer(record("chatty"), at(3)));
  for (int second = 1; second <= 9; ++second) {
    clock.advance(1000 * kMs);
    table->upsert_peer(record("chatty"), at(3));
    table->prune_expired();
    bool quiet_left = !table->find_if([](const PeerInfo& p) { return p.node_id == "quiet"; });
    // Stored at 0 s: still there at exactly 8 s, gone once more than 8 s passed.
    EXPECT_EQ(quiet_left, second > 8) << second;
  }
  auto left = table->discovered_peers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].node_id, "chatty");
  EXPECT_EQ(left[0].last_seen, kStart + 9000 * kMs);
  EXPECT_EQ(left[0].address, at(3));

  auto seen = events.take();
  EXPECT_EQ(seen.front(), "added:quiet");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "removed:quiet"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "updated:chatty"), 9);

  EXPECT_FALSE(table->remove_peer("CHATTY"));  // exact key
  EXPECT_TRUE(table->remove_peer("chatty"));
  EXPECT_EQ(events.take(), std::vector<std::string>{"removed:chatty"});
  EXPECT_TRUE(table->is_empty());
}

// Most heartbeats only renew a record; the changed listeners hear only those that differ in
// more than when they were seen.
TEST(PeerTable, ChangedListenersHearOnlyRealChanges) {
  FakeClock clock;
  auto table = PeerTable::create(clock.clock(), false);
  Events events;
  events.listen(*table);
  ASSERT_TRUE(table->upsert_peer(record("x"), at(2)));
  EXPECT_EQ(events.take(), std::vector<std::string>{"added:x"});

  const std::vector<std::string> renewed = {"updated:x"};
  const std::vector<std::string> changed = {"updated:x", "changed:x"};
  ScreenInfo screen;
  screen.id = "1";
  const std::vector<std::tuple<const char*, std::function<void(PeerInfo&)>, SocketAddress,
                               std::vector<std::string>>>
      cases = {
          {"the same again, later", [](PeerInfo&) {}, at(2), renewed},
          {"another stamp of its own", [](PeerInfo& p) { p.timestamp_utc += 5 * kMs; }, at(2),
           renewed},
          {"another folder generation", [](PeerInfo& p) { p.folders_gen = "0000000000000001"; },
           at(2), changed},
          {"another sending port", [](PeerInfo&) {}, at(2, 50000), changed},
          {"another address", [](PeerInfo&) {}, at(3), changed},
          {"a screen more", [&](PeerInfo& p) { p.screens.push_back(screen); }, at(2), changed},
          {"focused", [](PeerInfo& p) { p.is_focused = true; }, at(2), changed},
      };
  for (const auto& [what, change, from, heard] : cases) {
    // Each case starts from the plain record at at(2), renewed a second later.
    clock.advance(1000 * kMs);
    table->upsert_peer(record("x"), at(2));
    events.take();
    clock.advance(1000 * kMs);
    PeerInfo next = record("x");
    change(next);
    ASSERT_TRUE(table->upsert_peer(next, from));
    EXPECT_EQ(events.take(), heard) << what;
  }
}

TEST(PeerTable, PruneThreadEndsWithTheTable) {
  auto table = PeerTable::create();
  table->upsert_peer(record("x"), at(2));
  std::weak_ptr<PeerTable> weak = table;
  // The prune thread may be inside a pass, holding the table for that moment, when the last
  // owner lets go; the table must still end then, on that thread, and not be kept alive.
  table.reset();
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }));
}

TEST(PeerTable, FullTableIgnoresNewComputersButUpdatesKnownOnes) {
  auto table = PeerTable::create(FakeClock().clock(), false);
  for (std::size_t i = 0; i < kMaxPeersPerTable; ++i) {
    ASSERT_TRUE(table->upsert_peer(record(fmt::format("n{}", i)), at(2)));
  }
  EXPECT_FALSE(table->upsert_peer(record("one-more"), at(2)));
  EXPECT_TRUE(table->upsert_peer(record("n0"), at(4)));
  EXPECT_EQ(table->size(), kMaxPeersPerTable);
}

TEST(PeerTables, Lookups) {
  auto a = PeerTable::create(FakeClock().clock(), false);
  auto b = PeerTable::create(FakeClock().clock(), false);
  PeerTables tables{a, b};
  PeerInfo alpha = record("Alpha");
  alpha.node_key = "KA";
  PeerInfo beta = record("beta");
  beta.node_key = "KB";
  a->upsert_peer(alpha, at(2));
  b->upsert_peer(beta, SocketAddress{*IpAddress::parse("::ffff:10.0.0.3"), 54321});

  EXPECT_EQ(all_peers(tables).size(), 2u);
  EXPECT_EQ(all_peers(tables)[0].node_id, "Alpha");
  EXPECT_EQ(find_peer(tables, "ALPHA")->node_id, "Alpha");
  EXPECT_FALSE(find_peer(tables, "gamma"));
  EXPECT_TRUE(is_discovered_key(*a, "alpha", "KA"));
  EXPECT_FALSE(is_discovered_key(*a, "alpha", "ka"));

  IpAddress ip3 = IpAddress::v4(10, 0, 0, 3);
  EXPECT_TRUE(peer_at_address(tables, ip3));  // mapped address compared as IPv4
  EXPECT_TRUE(peer_at_address(tables, ip3, "BETA", "KB"));
  EXPECT_FALSE(peer_at_address(tables, ip3, "beta", "KA"));
  EXPECT_FALSE(peer_at_address(tables, IpAddress::v4(10, 0, 0, 9)));
  EXPECT_FALSE(peer_has_address(record("no-address"), ip3));

  TrustPeerTables trust = trust_peer_tables(tables);
  EXPECT_EQ(trust.all_peers().size(), 2u);
  EXPECT_TRUE(trust.is_discovered_key("ALPHA", "KA"));
  EXPECT_TRUE(trust.table_a_has_address("10.0.0.2"));
  EXPECT_FALSE(trust.table_a_has_address("10.0.0.3"));
  EXPECT_FALSE(trust.table_a_has_address("not an address"));

  // The address index follows records that move and go (expiry removes the same way).
  PeerInfo moved = beta;
  b->upsert_peer(moved, at(4));
  EXPECT_FALSE(peer_at_address(tables, ip3));
  EXPECT_TRUE(peer_at_address(tables, IpAddress::v4(10, 0, 0, 4)));
  b->remove_peer("beta");
  EXPECT_FALSE(peer_at_address(tables, IpAddress::v4(10, 0, 0, 4)));
  EXPECT_TRUE(a->has_address(IpAddress::v4(10, 0, 0, 2)));

  // Accepted at an address: some record from there names a computer the store accepts with
  // the key that record announces.
  testing::TempDir dir;
  TrustedPeer accepted{.node_id = "alpha", .key = "KA", .allow_tools = true};
  TrustStore store(dir / "trusted-computers.json", std::vector<TrustedPeer>{accepted});
  PeerInfo impostor = record("Alpha");
  impostor.node_key = "KX";
  b->upsert_peer(impostor, at(5));
  EXPECT_TRUE(accepted_at_address(tables, store, IpAddress::v4(10, 0, 0, 2)));
  EXPECT_FALSE(accepted_at_address(tables, store, IpAddress::v4(10, 0, 0, 5)));  // another key
  EXPECT_FALSE(accepted_at_address(tables, store, IpAddress::v4(10, 0, 0, 9)));  // nobody there
}

TEST(Discovery, TableChoice) {
  struct Case {
    const char* name;
    std::string override_key, fingerprint;
    bool own_verified;
    std::vector<std::string> detected;
    std::string peer_key;
    bool peer_verified;
    bool table_a;
  };
  const Case cases[] = {
      {"no own key", "", "", false, {}, "anything", true, true},
      {"override equal", " desk ", "fp", true, {}, "desk", true, true},
      {"override differs", "desk", "fp", true, {}, "fp", true, false},
      {"peer unverified, own unverified", "", "fp", false, {}, "other", false, true},
      {"peer unverified, own verified", "", "fp", true, {}, "fp", false, false},
      {"peer verified, detected key", "", "fp", true, {"fp", "fp2"}, "fp2", true, true},
      {"peer verified, own unverified", "", "fp", false, {}, "other", true, true},
      {"peer verified, equal key", "", "fp", true, {}, "fp", true, true},
      {"peer verified, other key", "", "fp", true, {"fp"}, "other", true, false},
  };
  for (const Case& c : cases) {
    Config config;
    config.MonitorGroupOverride = c.override_key;
    config.DetectedMonitorFingerprint = c.fingerprint;
    config.IsDetectedMonitorFingerprintVerified = c.own_verified;
    config.detected_monitor_keys = c.detected;
    PeerInfo peer = record("p", c.peer_key);
    peer.monitor_identity_verified = c.peer_verified;
    EXPECT_EQ(heartbeat_in_table_a(config, peer), c.table_a) << c.name;
  }
}

TEST(Discovery, BroadcastDestinations) {
  std::vector<Ipv4Net> nets = {
      {IpAddress::v4(192, 168, 1, 10), IpAddress::v4(255, 255, 255, 0)},
      {IpAddress::v4(10, 0, 0, 5), IpAddress::v4(255, 0, 0, 0)},
      {IpAddress::v4(192, 168, 1, 11), IpAddress::v4(255, 255, 255, 0)},
  };
  std::vector<IpAddress> expected = {IpAddress::v4(255, 255, 255, 255),
                                     IpAddress::v4(192, 168, 1, 255),
                                     IpAddress::v4(10, 255, 255, 255)};
  EXPECT_EQ(broadcast_destinations(nets), expected);
  for (const Ipv4Net& net : local_ipv4_nets()) EXPECT_NE(net.address.bytes[0], 127);
}

TEST(Discovery, ParseDirectedPeers) {
  struct Case {
    const char* text;
    std::vector<std::string> peers;
  };
  const Case cases[] = {
      {" 10.0.0.2:54321 , bad ,[fe80::1]:54321 ", {"10.0.0.2:54321", "[fe80::1]:54321"}},
      {"", {}},
      {"10.0.0.2", {}},
      {"10.0.0.2:99999,127.0.0.1:1", {"127.0.0.1:1"}},
      {",,127.0.0.1:5000,", {"127.0.0.1:5000"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const SocketAddress& a : parse_directed_peers(c.text)) got.push_back(a.to_string());
    EXPECT_EQ(got, c.peers) << c.text;
  }
}

TEST(Discovery, MessageKind) {
  struct Case {
    const char* text;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {R"({"node_id":"a"})", "heartbeat"},
      {R"({"message_type":null})", "heartbeat"},
      {R"({"message_type":"port_set"})", "port_set"},
      {R"({"message_type":5})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(message_kind(*parse_json(c.text)), c.kind) << c.text;
}

// A Discovery without sockets: datagrams go straight to handle_datagram.
struct ListenerFixture : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<Config> config = [] {
    auto c = std::make_shared<Config>();
    c->NodeId = "self-1";
    return c;
  }();
  PeerTables tables{PeerTable::create(clock.clock(), false),
                    PeerTable::create(clock.clock(), false)};
  std::shared_ptr<Discovery> discovery = Discovery::create(
      DiscoveryContext{[c = config] { return *c; }, tables, clock.clock(), false, {}});
  std::vector<std::pair<std::string, std::string>> delivered;

  void SetUp() override {
    discovery->on_message([this](const std::string& kind, const std::string& text) {
      delivered.emplace_back(kind, text);
    });
  }

  void heartbeat(const SocketAddress& from, std::string node_id, std::string group = "",
                 std::string key = "") {
    PeerInfo hb = record(std::move(node_id), std::move(group));
    hb.timestamp_utc = clock.now->load();
    hb.node_key = std::move(key);
    discovery->handle_datagram(json_to_text(heartbeat_json(hb)), from);
  }
  std::string key_of(std::string_view node_id) const {
    auto found = find_peer(tables, node_id);
    return found ? found->node_key : "<none>";
  }
};

TEST_F(ListenerFixture, IgnoresItsOwnHeartbeat) {
  heartbeat(at(2), "SELF-1");
  heartbeat(at(2), "self-1");
  EXPECT_TRUE(tables.a->is_empty());
  EXPECT_TRUE(tables.b->is_empty());
  heartbeat(at(2), "other");
  EXPECT_EQ(tables.a->size(), 1u);
}

TEST_F(ListenerFixture, ChangedOverrideMovesAComputerBetweenTables) {
  Events a_events, b_events;
  a_events.listen(*tables.a);
  b_events.listen(*tables.b);
  config->MonitorGroupOverride = "left";
  heartbeat(at(2), "peer", "left");
  EXPECT_EQ(a_events.take(), std::vector<std::string>{"added:peer"});
  config->MonitorGroupOverride = "right";
  clock.advance(1000 * kMs);  // the next heartbeat: a copy of the last would not be read again
  heartbeat(at(2), "peer", "left");
  EXPECT_EQ(a_events.take(), std::vector<std::string>{"removed:peer"});
  EXPECT_EQ(b_events.take(), std::vector<std::string>{"added:peer"});

  // The classifier, when set, decides instead.
  discovery->set_peer_classifier([](const PeerInfo& p) { return p.node_id == "peer"; });
  clock.advance(1000 * kMs);
  heartbeat(at(2), "peer", "left");
  EXPECT_EQ(b_events.take(), std::vector<std::string>{"removed:peer"});
  EXPECT_EQ(a_events.take(), std::vector<std::string>{"added:peer"});
}

TEST_F(ListenerFixture, MessagesOnlyFromKnownAddresses) {
  config->MonitorGroupOverride = "left";
  heartbeat(at(3), "other-monitor", "right");  // table B
  ASSERT_EQ(tables.b->size(), 1u);
  discovery->handle_datagram(R"({"message_type":"port_set","code":17,"from_ip":"1.2.3.4"})",
                             at(3, 40000));
  discovery->handle_datagram(R"({"message_type":"focus_release","releaser_node_id":"x"})", at(3));
  discovery->handle_datagram(R"({"message_type":"port_set","code":1})", at(9));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].first, "port_set");
  EXPECT_EQ(delivered[0].second, R"({"code":17,"from_ip":"10.0.0.3","message_type":"port_set"})");
}

TEST_F(ListenerFixture, FocusClaimWithoutAddressIsCheckedThenGivenTheSenders) {
  heartbeat(at(2), "peer");
  std::vector<std::string> checked;
  bool accept = false;
  discovery->set_message_verifier(
      [&](std::string_view kind, std::string_view text, const IpAddress&) {
        checked.push_back(fmt::format("{} {}", kind, text));
        return accept;
      });
  // Made by the peer for another computer, as a computer that sees the monitor switch does.
  std::string claim =
      R"({"message_type":"focus_claim","claimer_node_id":"other","timestamp_utc":"2023-01-01T00:00:00Z",)"
      R"("requested_monitor_input_code":17,"claimer_ip":null,"claimer_port":54322,"from":"peer","ts":1,"sig":"S"})";
  discovery->handle_datagram(claim, at(2));
  EXPECT_TRUE(delivered.empty());  // refused before any rewrite
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0], "focus_claim " + claim);

  accept = true;
  discovery->handle_datagram(claim, at(2));
  ASSERT_EQ(delivered.size(), 1u);
  auto read = read_focus_claim(*parse_json(delivered[0].second), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->claimer_ip, "10.0.0.2");
  EXPECT_EQ(read->requested_monitor_input_code, 17);
  EXPECT_EQ(read->claimer_node_id, "other");
  EXPECT_EQ(parse_json(delivered[0].second)->value("from", ""), "peer")
      << "the signer still named, not taken to be the computer the claim is for";

  // A claim that names its address is passed on as received.
  std::string with_ip = R"({"message_type":"focus_claim","claimer_ip":"10.0.0.7"})";
  discovery->handle_datagram(with_ip, at(2));
  EXPECT_EQ(delivered.back().second, with_ip);
}

TEST_F(ListenerFixture, HostileDatagramsAreDropped) {
  heartbeat(at(2), "peer");
  const std::string cases[] = {
      "",
      "{\"message_type\":\"port_set\",\"pad\":\"" + std::string(8200, 'x') + "\"}",
      "not json",
      "[\"message_type\"]",
      R"({"message_type":["port_set"]})",
      "{\"message_type\":\"port_set\",\"bad\":\"\xff\xfe\"}",  // replaced, then delivered
  };
  for (const std::string& bytes : cases) discovery->handle_datagram(bytes, at(2));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].second.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(ListenerFixture, OneAddressCannotFloodTheListener) {
  Events events;
  events.listen(*tables.a);
  for (std::uint32_t i = 0; i < kDatagramsPerSourcePerSecond + 50; ++i) {
    heartbeat(at(2), fmt::format("flood-{}", i));
  }
  EXPECT_EQ(tables.a->size(), kDatagramsPerSourcePerSecond);
  heartbeat(at(3), "neighbour");  // another address still gets through
  EXPECT_EQ(tables.a->size(), kDatagramsPerSourcePerSecond + 1);
  clock.advance(1000 * kMs);
  heartbeat(at(2), "next-second");
  EXPECT_EQ(tables.a->size(), kDatagramsPerSourcePerSecond + 2);
}

TEST_F(ListenerFixture, TheSecondCopyOfAHeartbeatIsNotFiledAgain) {
  config->MonitorGroupOverride = "left";
  heartbeat(at(3), "other-monitor", "right");  // a known address may send messages
  Events events;
  events.listen(*tables.a);
  PeerInfo hb = record("peer", "left");
  hb.timestamp_utc = clock.now->load();
  const std::string copy = json_to_text(heartbeat_json(hb));
  hb.machine_name = "renamed";
  const std::string changed = json_to_text(heartbeat_json(hb));
  const std::string port_set = R"({"message_type":"port_set","code":17})";
  struct Step {
    std::string bytes;
    SocketAddress from;
    Ticks later = 0;
    std::vector<std::string> events;
    std::size_t delivered = 0;
  };
  const Step steps[] = {
      {copy, at(2), 0, {"added:peer"}},
      {copy, at(2), 0, {}},                                // the copy on the other address
      {copy, at(4), 0, {"updated:peer", "changed:peer"}},  // from elsewhere: moved
      {changed, at(4), 0, {"updated:peer", "changed:peer"}},
      {changed, at(4), 1000 * kMs, {"updated:peer"}},  // the next second renews
      {port_set, at(3), 0, {}, 1},
      {port_set, at(3), 0, {}, 2},  // messages are never skipped
  };
  for (const Step& step : steps) {
    clock.advance(step.later);
    discovery->handle_datagram(step.bytes, step.from);
    EXPECT_EQ(events.take(), step.events) << step.bytes << " from " << step.from.to_string();
    EXPECT_EQ(delivered.size(), step.delivered) << step.bytes;
  }
}

// Most heartbeats differ from the sender's last one only in their stamp and are renewed
// without reading them again: that shortcut must still apply the stamp's rules and must never
// swallow a real change.
TEST_F(ListenerFixture, AHeartbeatChangedOnlyInItsStampRenewsTheRecordItGave) {
  Events events;
  events.listen(*tables.a);
  struct Step {
    const char* what;
    Ticks later;
    Ticks stamp_offset;  // from the listener's clock
    std::string machine_name;
    std::string stamp_text;  // replaces the written stamp when set
    std::vector<std::string> events;
    Ticks last_seen;  // after the step, from kStart
    std::string stored_name;
  };
  const Step steps[] = {
      {"first", 0, 0, "one", "", {"added:peer"}, 0, "one"},
      {"a second later", 1000 * kMs, 0, "one", "", {"updated:peer"}, 1000 * kMs, "one"},
      {"stamp skewed past the limit",
       1000 * kMs,
       -kHeartbeatSkewLimit - 1000 * kMs,
       "one",
       "",
       {},
       1000 * kMs,
       "one"},
      {"stamp not a date", 1000 * kMs, 0, "one", "soon", {}, 1000 * kMs, "one"},
      {"renamed, same instant",
       0,
       0,
       "two",
       "",
       {"updated:peer", "changed:peer"},
       3000 * kMs,
       "two"},
      {"renamed back a second later",
       1000 * kMs,
       5 * kMs,
       "one",
       "",
       {"updated:peer", "changed:peer"},
       4000 * kMs,
       "one"},
  };
  for (const Step& step : steps) {
    clock.advance(step.later);
    PeerInfo hb = record("peer");
    hb.machine_name = step.machine_name;
    hb.timestamp_utc = clock.now->load() + step.stamp_offset;
    std::string text = json_to_text(heartbeat_json(hb));
    if (!step.stamp_text.empty()) {
      auto stamp = parse_json(text)->at("timestamp_utc").get<std::string>();
      text.replace(text.find(stamp), stamp.size(), step.stamp_text);
    }
    discovery->handle_datagram(text, at(2));
    EXPECT_EQ(events.take(), step.events) << step.what;
    auto stored = tables.a->find("peer");
    ASSERT_TRUE(stored) << step.what;
    EXPECT_EQ(stored->last_seen, kStart + step.last_seen) << step.what;
    EXPECT_EQ(stored->machine_name, step.stored_name) << step.what;
  }
}

// Under one judgement generation a renewal takes the table it was given, and the table tells
// its listeners it was only a renewal; any change of the generation, of a hook, of the sending
// address or of the record has it judged again and told as an update. Its time renews always,
// so a computer that falls silent expires when it would have anyway.
TEST_F(ListenerFixture, ARenewalIsJudgedAnewOnceWhatTheHooksReadChanged) {
  std::atomic<std::uint64_t> generation = 1;
  bool answer_a = true;
  int asked = 0;
  discovery->set_judgement_generation([&] { return generation.load(); });
  discovery->set_peer_classifier([&](const PeerInfo&) {
    ++asked;
    return answer_a;
  });
  std::vector<bool> told;  // what each update told its listeners: a renewal or not
  for (const auto& table : {tables.a, tables.b}) {
    table->on_heard_again([&](const PeerInfo&, bool renewal) { told.push_back(renewal); });
  }
  auto in_a = [&] { return tables.a->find("peer").has_value(); };
  heartbeat(at(2), "peer");
  clock.advance(1000 * kMs);
  heartbeat(at(2), "peer");  // the first renewal is judged and its answer kept
  ASSERT_TRUE(in_a());
  ASSERT_EQ(told, std::vector<bool>{false});
  struct Step {
    const char* what;
    std::function<void()> change;
    SocketAddress from;
    std::string group;  // of the record sent
    bool answer_a;
    int asked;
    bool in_a;
    std::vector<bool> told;  // none when the record moved to the other table (added there)
  };
  auto next_generation = [&] { ++generation; };
  auto replace_classifier = [&] {
    discovery->set_peer_classifier([&](const PeerInfo&) {
      ++asked;
      return answer_a;
    });
  };
  const Step steps[] = {
      {"nothing changed", [] {}, at(2), "", false, 0, true, {true}},
      {"the generation moved", next_generation, at(2), "", true, 1, true, {false}},
      {"nothing changed since", [] {}, at(2), "", false, 0, true, {true}},
      {"the generation moved, another table", next_generation, at(2), "", false, 1, false, {}},
      {"the classifier was replaced", replace_classifier, at(2), "", false, 1, false, {false}},
      {"from another port", [] {}, at(2, 5000), "", false, 1, false, {false}},
      {"nothing changed again", [] {}, at(2, 5000), "", true, 0, false, {true}},
      {"the record changed", [] {}, at(2, 5000), "moved", false, 1, false, {false}},
      {"renewed after a change: judged", [] {}, at(2, 5000), "moved", false, 1, false, {false}},
      {"renewed after that", [] {}, at(2, 5000), "moved", true, 0, false, {true}},
  };
  for (const Step& step : steps) {
    step.change();
    answer_a = step.answer_a;
    asked = 0;
    told.clear();
    clock.advance(1000 * kMs);
    heartbeat(step.from, "peer", step.group);
    EXPECT_EQ(asked, step.asked) << step.what;
    EXPECT_EQ(in_a(), step.in_a) << step.what;
    EXPECT_EQ(told, step.told) << step.what;
    auto stored = find_peer(tables, "peer");
    ASSERT_TRUE(stored) << step.what;
    EXPECT_EQ(stored->last_seen, clock.now->load()) << step.what << ": its time renewed";
    EXPECT_EQ(stored->address, step.from) << step.what;
    EXPECT_EQ(stored->monitor_group_key, step.group) << step.what;
  }
  // Silent from now on: gone once the expiry has passed since the last renewal, not before.
  clock.advance(kPeerExpiry);
  EXPECT_EQ(tables.a->prune_expired() + tables.b->prune_expired(), 0u);
  clock.advance(1);
  EXPECT_EQ(tables.a->prune_expired() + tables.b->prune_expired(), 1u);
  EXPECT_FALSE(find_peer(tables, "peer"));
}

TEST_F(ListenerFixture, ManyNewAddressesNeverShutOutKnownComputers) {
  heartbeat(at(2), "known");
  ASSERT_EQ(tables.a->size(), 1u);
  auto flood = [&](std::uint8_t net) {
    for (std::size_t i = 0; i < kMaxSourcesPerSecond + 100; ++i) {
      const auto n = static_cast<std::uint32_t>(i + 1);
      SocketAddress forged{IpAddress::v4(10, net, static_cast<std::uint8_t>(n >> 8),
                                         static_cast<std::uint8_t>(n & 0xff)),
                           54321};
      discovery->handle_datagram("{}", forged);
    }
  };
  clock.advance(1000 * kMs);  // a fresh second: the flood takes every new-source slot first
  flood(9);
  heartbeat(at(2), "known", "moved");  // the known computer still gets through
  EXPECT_EQ(tables.a->discovered_peers()[0].monitor_group_key, "moved");
  heartbeat(at(3), "newcomer");  // a new computer waits for the next second
  EXPECT_FALSE(find_peer(tables, "newcomer"));
  clock.advance(1000 * kMs);
  heartbeat(at(3), "newcomer");
  EXPECT_TRUE(find_peer(tables, "newcomer"));
  // Floods from ever new addresses in the seconds after: the addresses that fell silent are
  // swept away, the known computer's among them, and it is still heard as before.
  for (std::uint8_t net : {8, 7}) {
    clock.advance(1000 * kMs);
    flood(net);
  }
  clock.advance(1000 * kMs);
  heartbeat(at(2), "known", "back");
  EXPECT_EQ(find_peer(tables, "known")->monitor_group_key, "back");
  heartbeat(at(2), "known", "back");  // its copy
  EXPECT_EQ(find_peer(tables, "known")->monitor_group_key, "back");
}

TEST_F(ListenerFixture, AnotherKeyUnderAPinnedNameNeverDisplacesTheLivePinnedComputer) {
  discovery->set_pinned_key_lookup(
      [](std::string_view id) { return eq_ignore_case(id, "trusted") ? "PINNED" : ""; });
  Events a_events, b_events;
  a_events.listen(*tables.a);
  b_events.listen(*tables.b);
  heartbeat(at(2), "trusted", "", "PINNED");
  EXPECT_EQ(a_events.take(), std::vector<std::string>{"added:trusted"});
  discovery->set_peer_classifier([](const PeerInfo& p) { return p.node_key == "PINNED"; });
  for (int i = 0; i < 50; ++i) {
    clock.advance(20 * kMs);
    heartbeat(at(9), i % 2 ? "TRUSTED" : "trusted", "", "IMPOSTOR");
  }
  EXPECT_EQ(key_of("trusted"), "PINNED");
  EXPECT_EQ(tables.a->discovered_peers()[0].address, at(2)) << "its address stays too";
  EXPECT_TRUE(a_events.take().empty()) << "no removal from table A";
  EXPECT_TRUE(b_events.take().empty()) << "the impostor got into no table";
  // Other computers are untouched by the guard.
  heartbeat(at(9), "someone", "", "IMPOSTOR");
  EXPECT_EQ(key_of("someone"), "IMPOSTOR");

  // Once the pinned computer has been silent past the expiry, the other key may be heard:
  // whether it is a new identity is for a session to prove.
  clock.advance(kPeerExpiry + kMs);
  heartbeat(at(9), "trusted", "", "IMPOSTOR");
  EXPECT_EQ(key_of("trusted"), "IMPOSTOR");
  heartbeat(at(2), "trusted", "", "PINNED");
  EXPECT_EQ(key_of("trusted"), "PINNED");
  EXPECT_EQ(tables.a->size() + tables.b->size(), 2u) << "trusted and someone, once each";
}

TEST_F(ListenerFixture, AnAcceptedComputerIsFiledOnlyWhereItProvedItsKey) {
  discovery->set_accepted_lookup([](std::string_view id, std::string_view key) {
    return eq_ignore_case(id, "trusted") && key == "KEY";
  });
  std::vector<std::string> checks;
  discovery->set_address_check([&](const PeerInfo& heartbeat) {
    checks.push_back(heartbeat.address ? heartbeat.address->to_string() : "?");
  });
  auto address_of = [&](std::string_view id) {
    auto found = find_peer(tables, id);
    return found && found->address ? found->address->to_string() : std::string("<none>");
  };
  // Heard first, it is held for the check there, live record or not.
  heartbeat(at(2), "trusted", "", "KEY");
  EXPECT_EQ(address_of("trusted"), "<none>");
  EXPECT_EQ(checks, std::vector<std::string>{at(2).to_string()});
  EXPECT_FALSE(discovery->proven_at("trusted", "KEY", at(2).ip));
  discovery->address_proven("trusted", "KEY", at(2).ip);
  EXPECT_EQ(address_of("trusted"), at(2).to_string());
  EXPECT_TRUE(discovery->proven_at("TRUSTED", "KEY", at(2).ip));
  EXPECT_FALSE(discovery->proven_at("trusted", "OTHER", at(2).ip));
  // Its node id and public key repeated from another address, however often, move nothing.
  for (int i = 0; i < 20; ++i) {
    clock.advance(100 * kMs);
    heartbeat(at(9), i % 2 ? "TRUSTED" : "trusted", "", "KEY");
  }
  EXPECT_EQ(address_of("trusted"), at(2).to_string());
  EXPECT_EQ(checks.size(), 21u);
  EXPECT_EQ(checks.back(), at(9).to_string());
  EXPECT_TRUE(discovery->address_held(at(9).ip, "Trusted", "KEY"));
  EXPECT_FALSE(discovery->address_held(at(9).ip, "trusted", "OTHER"));
  EXPECT_FALSE(discovery->address_held(at(8).ip, "trusted", "KEY"));
  EXPECT_TRUE(discovery->address_held(at(9).ip));
  EXPECT_FALSE(discovery->address_held(at(8).ip));

  // A proof with another key, or of a computer that is not accepted, moves nothing.
  discovery->address_proven("trusted", "OTHER", at(9).ip);
  discovery->address_proven("stranger", "KEY", at(9).ip);
  EXPECT_EQ(address_of("trusted"), at(2).to_string());
  EXPECT_FALSE(discovery->proven_at("stranger", "KEY", at(9).ip));
  // The proof from the new address moves it at once.
  discovery->address_proven("trusted", "KEY", at(9).ip);
  EXPECT_EQ(address_of("trusted"), at(9).to_string());
  EXPECT_FALSE(discovery->address_held(at(9).ip, "trusted", "KEY"));
  // Both proven (two interfaces on one network): each address is taken as heard.
  heartbeat(at(2), "trusted", "", "KEY");
  EXPECT_EQ(address_of("trusted"), at(2).to_string());
  heartbeat(at(9), "trusted", "", "KEY");
  EXPECT_EQ(address_of("trusted"), at(9).to_string());
  EXPECT_EQ(tables.a->size() + tables.b->size(), 1u) << "one record, however its id was spelt";

  // Computers the user did not accept go where they are heard.
  heartbeat(at(3), "someone", "", "KEY");
  heartbeat(at(4), "someone", "", "KEY");
  EXPECT_EQ(address_of("someone"), at(4).to_string());

  // Silent past a record's life, the accepted computer's proofs lapse with its record: from
  // where it proved its key before, it is checked again, as anywhere else.
  clock.advance(kPeerExpiry + kMs);
  tables.a->prune_expired();
  tables.b->prune_expired();
  const std::size_t checked = checks.size();
  for (std::uint8_t from : {2, 9, 5}) {
    heartbeat(at(from), "trusted", "", "KEY");
    EXPECT_EQ(address_of("trusted"), "<none>") << int(from);
    EXPECT_FALSE(discovery->proven_at("trusted", "KEY", at(from).ip)) << int(from);
  }
  EXPECT_EQ(checks.size(), checked + 3);
  discovery->address_proven("trusted", "KEY", at(5).ip);
  EXPECT_EQ(address_of("trusted"), at(5).to_string());
  // Heard every second there, the proof holds however long the computer stays.
  for (int i = 0; i < 20; ++i) {
    clock.advance(1000 * kMs);
    heartbeat(at(5), "trusted", "", "KEY");
  }
  EXPECT_TRUE(discovery->proven_at("trusted", "KEY", at(5).ip));
  EXPECT_EQ(checks.size(), checked + 3);
}

// Under one judgement generation a renewal of a computer the user accepted is still looked at,
// so from an address where it did not prove its key it is held, also before it is first filed. Any
// other computer's renewal goes where it is heard without a lookup; when its record is gone and
// one under another spelling of its node id has its key, it takes that node id as before.
TEST_F(ListenerFixture, UnderOneGenerationOnlyAcceptedComputersRenewalsLookAtTheTables) {
  discovery->set_judgement_generation([] { return std::uint64_t{1}; });
  int asked = 0;       // the acceptance lookup
  int classified = 0;  // zero for a renewal that took its table as judged before
  discovery->set_accepted_lookup([&](std::string_view id, std::string_view key) {
    ++asked;
    return eq_ignore_case(id, "trusted") && key == "KEY";
  });
  discovery->set_peer_classifier([&](const PeerInfo&) {
    ++classified;
    return true;
  });
  discovery->set_address_check([](const PeerInfo&) {});
  // The records with this key: "{node id}@{last number of its address}".
  auto records_with = [&](std::string_view key) {
    std::vector<std::string> found;
    for (const PeerInfo& p : all_peers(tables)) {
      const std::string ip = p.address->ip.to_string();
      if (p.node_key == key) found.push_back(p.node_id + "@" + ip.substr(ip.rfind('.') + 1));
    }
    return found;
  };
  auto prove_at_2 = [&] { discovery->address_proven("trusted", "KEY", at(2).ip); };
  auto prove_at_9 = [&] { discovery->address_proven("trusted", "KEY", at(9).ip); };
  auto lapse = [&] { clock.advance(kPeerExpiry + kMs); };
  auto other_spelling = [&] {  // silent past the expiry (not yet pruned), then heard so elsewhere
    clock.advance(kPeerExpiry + kMs);
    heartbeat(at(4), "SOMEONE", "", "KEY2");
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    std::uint8_t from;
    const char* id;
    int asked;
    int classified;
    std::vector<std::string> records;  // with the computer's key, afterwards
  };
  const Step steps[] = {
      {"first heard where not proven: held", {}, 2, "trusted", 1, 0, {}},
      {"proven there", prove_at_2, 2, "trusted", 0, 1, {"trusted@2"}},
      {"first renewal: judged", {}, 2, "trusted", 1, 1, {"trusted@2"}},
      {"renewed", {}, 2, "trusted", 0, 0, {"trusted@2"}},
      {"heard elsewhere: held", {}, 9, "trusted", 1, 0, {"trusted@2"}},
      {"proven there", prove_at_9, 9, "trusted", 0, 1, {"trusted@9"}},
      {"renewed at its other proven address", {}, 2, "trusted", 0, 0, {"trusted@2"}},
      {"renewed after its proofs lapsed: held", lapse, 2, "trusted", 1, 0, {"trusted@2"}},
      // Any computer not proven where it is heard is asked about (and filed as it comes).
      {"another computer", {}, 3, "someone", 1, 1, {"someone@3"}},
      {"its renewal judged", {}, 3, "someone", 2, 1, {"someone@3"}},
      {"renewed", {}, 3, "someone", 0, 0, {"someone@3"}},
      {"heard elsewhere", {}, 4, "someone", 1, 1, {"someone@4"}},
      {"renewed where first heard", {}, 3, "someone", 0, 0, {"someone@3"}},
      {"renewed, expired, another spelling alive",
       other_spelling,
       3,
       "someone",
       3,
       1,
       {"SOMEONE@3", "someone@3"}},
  };
  for (const Step& step : steps) {
    if (step.before) step.before();
    asked = 0;
    classified = 0;
    clock.advance(1000 * kMs);
    const char* key = std::string_view(step.id) == "trusted" ? "KEY" : "KEY2";
    heartbeat(at(step.from), step.id, "", key);
    EXPECT_EQ(asked, step.asked) << step.what;
    EXPECT_EQ(classified, step.classified) << step.what;
    EXPECT_EQ(records_with(key), step.records) << step.what;
  }
}

// A discovery listening on a loopback port, fed by a plain UDP socket.
struct ListeningDiscovery {
  Config config;
  PeerTables tables{PeerTable::create(), PeerTable::create()};
  std::shared_ptr<Discovery> discovery;
  UniqueFd sender{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};

  ListeningDiscovery() {
    config.NodeId = "listener";
    config.DiscoveryPort = free_udp_port();
    discovery = Discovery::create(
        DiscoveryContext{[c = config] { return c; }, tables, utc_now_ticks, false, {}});
    auto started = discovery->start();
    EXPECT_TRUE(started) << started.error();
  }
  void send(std::string_view text) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(discovery->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(sender.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  static std::string heartbeat_text(std::string node_id, std::string machine_name) {
    PeerInfo hb = record(std::move(node_id));
    hb.machine_name = std::move(machine_name);
    hb.timestamp_utc = utc_now_ticks();
    return json_to_text(heartbeat_json(hb));
  }
  // Waits until the tables hold `node_id` named `machine_name`.
  bool holds(const std::string& node_id, const std::string& machine_name,
             std::chrono::seconds limit = 20s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto found = find_peer(tables, node_id);
      if (found && found->machine_name == machine_name) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
};

// The listener reads what queued up together: nothing of a burst may be lost, and within it
// the last heartbeat of a computer is the one that stays; a datagram after the burst is read
// too. Bursts of either size of floor that makes the listener wait for more.
TEST(DiscoveryListener, ReadsAWholeBurstAndKeepsTheLastWordOfEachComputer) {
  for (std::size_t computers : {kCoalesceFrom / 2 + 1, kLongCoalesceFrom / 2 + 1}) {
    ListeningDiscovery listening;
    for (std::size_t i = 0; i < computers; ++i) {
      const std::string text =
          ListeningDiscovery::heartbeat_text(fmt::format("peer-{}", i), "first");
      listening.send(text);
      listening.send(text);  // the copy to the other broadcast address
    }
    // Changed right after: read in the same wake-up, or in the next one.
    listening.send(ListeningDiscovery::heartbeat_text("peer-7", "second"));
    for (std::size_t i = 0; i < computers; ++i) {
      EXPECT_TRUE(listening.holds(fmt::format("peer-{}", i), i == 7 ? "second" : "first"))
          << i << " of " << computers;
    }
    EXPECT_EQ(listening.tables.a->size(), computers);
    listening.send(ListeningDiscovery::heartbeat_text("latecomer", "first"));
    EXPECT_TRUE(listening.holds("latecomer", "first")) << computers;
  }
}

// stop() ends the listener at once, whether it sleeps until a datagram comes or waits for
// more of them to queue up.
TEST(DiscoveryListener, StopEndsTheListenerWhetherIdleOrBusy) {
  for (bool busy : {false, true}) {
    ListeningDiscovery listening;
    std::atomic<bool> sending{busy};
    std::thread sender([&] {
      for (int i = 0; sending; ++i) {
        listening.send(ListeningDiscovery::heartbeat_text(fmt::format("p{}", i % 20), "x"));
        std::this_thread::sleep_for(2ms);
      }
    });
    if (busy) {
      EXPECT_TRUE(listening.holds("p3", "x")) << "listener never read";
    }
    std::mutex lock;
    std::condition_variable cv;
    bool stopped = false;
    std::thread stopper([&] {
      listening.discovery->stop();
      std::lock_guard guard(lock);
      stopped = true;
      cv.notify_all();
    });
    {
      std::unique_lock guard(lock);
      EXPECT_TRUE(cv.wait_for(guard, 10s, [&] { return stopped; })) << "busy: " << busy;
    }
    stopper.join();
    sending = false;
    sender.join();
  }
}

// One engine's discovery on loopback, heard by the other through directed peers.
struct LoopbackNode {
  Config config;
  std::shared_ptr<const Identity> identity = generate_identity();
  PeerTables tables{PeerTable::create(), PeerTable::create()};
  std::shared_ptr<Discovery> discovery;
  std::shared_ptr<DirectedPeers> directed;
  std::thread directed_thread;
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> messages;  // guarded by lock

  LoopbackNode(std::string node_id, std::uint16_t port, std::uint16_t other_port) {
    config.NodeId = std::move(node_id);
    config.MachineName = config.NodeId;
    config.DiscoveryPort = port;
    discovery = Discovery::create(
        DiscoveryContext{[c = config] { return c; }, tables, utc_now_ticks, false, {}});
    discovery->set_heartbeat_hook(
        [key = identity->public_key_text()](PeerInfo& hb) { hb.node_key = key; });
    discovery->on_message([this](const std::string& kind, const std::string& text) {
      std::lock_guard guard(lock);
      messages.emplace_back(kind, text);
      cv.notify_all();
    });
    auto made = DirectedPeers::create(
        parse_directed_peers(fmt::format(" 127.0.0.1:{} , nonsense", other_port)), port);
    EXPECT_TRUE(made) << made.error();
    directed = *made;
  }

  void start() {
    auto started = start_discovery(*discovery);
    ASSERT_TRUE(started) << started.error();
    directed_thread = std::thread([this] {
      directed->run([this] { return std::optional<std::string>(discovery->heartbeat_text()); });
    });
  }

  ~LoopbackNode() {
    directed->stop();
    if (directed_thread.joinable()) directed_thread.join();
    discovery->stop();
  }

  bool sees(const std::string& node_id) const {
    return tables.a->any_of([&](const PeerInfo& p) { return p.node_id == node_id; });
  }
};

TEST(DiscoveryLoopback, TheDirectedSenderSharesItsPortWithNoOne) {
  auto directed = DirectedPeers::create(parse_directed_peers("127.0.0.1:9"), kDefaultDiscoveryPort);
  ASSERT_TRUE(directed) << directed.error();
  ASSERT_NE((*directed)->port(), 0);
  EXPECT_FALSE(bind_udp_shared((*directed)->port()));
}

TEST(DiscoveryLoopback, TheDirectedSenderLeavesTheDiscoveryPortFree) {
  in_own_network([] {
    // Two ports for the kernel to choose from, the first of them discovery's: whichever it
    // offers, the sender must end on the other and discovery must still bind its own.
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40000 40001" << std::flush;
    ASSERT_TRUE(range) << "cannot narrow the ports the kernel hands out";
    for (int i = 0; i < 24; ++i) {
      auto directed = DirectedPeers::create(parse_directed_peers("127.0.0.1:9"), 40000);
      ASSERT_TRUE(directed) << directed.error();
      EXPECT_EQ((*directed)->port(), 40001);
      EXPECT_TRUE(bind_udp_shared(40000));
    }
  });
}

TEST(DiscoveryLoopback, TwoComputersWithDirectedPeersSeeEachOther) {
  std::uint16_t port_a = free_udp_port();
  std::uint16_t port_b = free_udp_port();
  LoopbackNode a("alpha-1", port_a, port_b);
  LoopbackNode b("beta-2", port_b, port_a);
  EXPECT_EQ(a.discovery->port(), port_a);
  a.start();
  b.start();

  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(a.sees("beta-2") && b.sees("alpha-1")) && std::chrono::steady_clock::now() < deadline) {
    a.directed->wake();
    b.directed->wake();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(a.sees("beta-2"));
  ASSERT_TRUE(b.sees("alpha-1"));
  auto alpha = find_peer(b.tables, "alpha-1");
  EXPECT_EQ(alpha->node_key, a.identity->public_key_text());
  EXPECT_EQ(alpha->address->ip, IpAddress::loopback_v4());

  // A signed message from alpha reaches beta's listeners once checked there.
  MessageSigner alpha_signer("alpha-1", a.identity);
  MessageSigner beta_checker("beta-2", b.identity);
  b.discovery->set_message_verifier([&](std::string_view kind, std::string_view text,
                                        const IpAddress& from) {
    return verify_peer_message(beta_checker, MessageCheck{b.tables, nullptr, {}}, kind, text, from);
  });
  broadcast_message(alpha_signer, *a.discovery, a.directed.get(),
                    J::object().f("message_type", "port_set").f("code", 17));
  std::unique_lock lock(b.lock);
  ASSERT_TRUE(b.cv.wait_for(lock, 20s, [&] { return !b.messages.empty(); }));
  EXPECT_EQ(b.messages[0].first, "port_set");
  auto message = parse_json(b.messages[0].second);
  ASSERT_TRUE(message);
  EXPECT_EQ((*message)["from"], "alpha-1");
  EXPECT_EQ((*message)["from_ip"], "127.0.0.1");
  EXPECT_EQ((*message)["code"], 17);
}

}  // namespace
}  // namespace veldrune
