#include "daemon/engine/sound_routing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/peers/trust.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/acceptance.hpp"
#include "daemon/engine/core_services.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/testing/test_engine.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

IpAddress route_ip(const char* text) { return *IpAddress::parse(text); }

struct PeerTraits {
  bool sink = false;
  std::uint16_t audio_port = 0;
  std::string sound_to{};
  bool focused = false;
  std::string group{};
  std::uint16_t clip_port = 0;
  std::string key{};
};

PeerInfo routed_peer(const std::string& id, const char* address, PeerTraits traits = {}) {
  PeerInfo p;
  p.node_id = id;
  p.machine_name = id;
  p.address = SocketAddress{route_ip(address), 54321};
  p.audio_sink = traits.sink;
  p.audio_port = traits.audio_port;
  p.sound_to = traits.sound_to;
  p.is_focused = traits.focused;
  p.monitor_group_key = traits.group;
  p.clip_port = traits.clip_port;
  p.node_key = traits.key.empty() ? "key-" + id : traits.key;
  return p;
}

SoundPlan sends_to(const char* address, std::uint16_t port) {
  return SoundPlan{{}, SocketAddress{route_ip(address), port}, false};
}
SoundPlan plays(std::vector<IpAddress> senders) { return SoundPlan{std::move(senders), {}, true}; }

std::string describe(const SoundPlan& plan) {
  std::string text = plan.play_here ? "play here [" : "no play [";
  for (const auto& s : plan.senders) text += s.to_string() + " ";
  text += "] send_to ";
  text += plan.send_to ? plan.send_to->to_string() : "none";
  return text;
}

struct SoundCase {
  const char* name;
  SoundInputs in;  // every computer accepted unless the case says who is
  SoundPlan want;
};

bool everyone(const PeerInfo&) { return true; }
// Accepts the computers with these node ids (exact).
AcceptedHere only(std::vector<std::string> ids) {
  return [ids = std::move(ids)](const PeerInfo& p) {
    return std::find(ids.begin(), ids.end(), p.node_id) != ids.end();
  };
}

SoundPlan plan_for(SoundInputs in) {
  if (!in.accepted) in.accepted = everyone;
  return compute_sound_plan(in);
}

TEST(SoundPlan, FollowsFocusSpeakersAndTheSharedMonitor) {
  const PeerInfo x_sink = routed_peer("X", "10.0.0.7", {.sink = true});
  const PeerInfo holder = routed_peer("H", "10.0.0.2", {.focused = true});
  const PeerInfo holder_to_third = routed_peer("H", "10.0.0.2", {.sound_to = "T", .focused = true});
  const PeerInfo holder_to_me =
      routed_peer("H", "::ffff:10.0.0.2", {.sound_to = "ME", .focused = true});
  const std::vector<SoundCase> cases = {
      {"speakers on a discovered sink without a port",
       {.sound_speakers = "x", .own_node_id = "me", .focus_holder = "me", .all = {x_sink}},
       sends_to("10.0.0.7", 54325)},
      {"speakers on a sink announcing its port",
       {.sound_speakers = "X",
        .own_node_id = "me",
        .focus_holder = "me",
        .all = {routed_peer("X", "10.0.0.7", {.sink = true, .audio_port = 6000})}},
       sends_to("10.0.0.7", 6000)},
      {"named speakers gone",
       {.sound_speakers = "X", .own_node_id = "me", .focus_holder = "me"},
       SoundPlan{}},
      {"named computer is no sink",
       {.sound_speakers = "X",
        .own_node_id = "me",
        .focus_holder = "me",
        .all = {routed_peer("X", "10.0.0.7")}},
       SoundPlan{}},
      {"named speakers gone, shared sound plays here",
       {.sound_speakers = "X",
        .play_shared_audio_here = true,
        .own_node_id = "me",
        .focus_holder = "me"},
       plays({})},
      {"named speakers win over playing here",
       {.sound_speakers = "X",
        .play_shared_audio_here = true,
        .own_node_id = "me",
        .focus_holder = "me",
        .all = {x_sink}},
       sends_to("10.0.0.7", 54325)},
      {"own speakers named, in another case",
       {.sound_speakers = "ME",
        .own_node_id = "me",
        .focus_holder = "me",
        .table_a = {x_sink},
        .all = {x_sink}},
       SoundPlan{}},
      {"automatic: the same-monitor sink first in byte order",
       {.own_node_id = "me",
        .focus_holder = "me",
        .table_a = {routed_peer("beta", "10.0.0.3", {.sink = true}),
                    routed_peer("Zeta", "10.0.0.4", {.sink = true}),
                    routed_peer("Alpha", "10.0.0.5")}},
       sends_to("10.0.0.4", 54325)},
      {"automatic ignores other-monitor sinks",
       {.own_node_id = "me", .focus_holder = "me", .all = {x_sink}},
       SoundPlan{}},
      {"another computer of this monitor in use, shared sound off",
       {.sound_speakers = "X",
        .own_node_id = "me",
        .focus_holder = "H",
        .table_a = {holder},
        .all = {holder, x_sink}},
       SoundPlan{}},
      {"no focus holder but a same-monitor computer: as if it were in use",
       {.own_node_id = "me", .table_a = {routed_peer("S", "10.0.0.3", {.sink = true})}},
       SoundPlan{}},
      {"holder without sound_to plays here",
       {.play_shared_audio_here = true,
        .own_node_id = "me",
        .focus_holder = "h",
        .table_a = {holder},
        .all = {holder}},
       plays({route_ip("10.0.0.2")})},
      {"holder sending to a third computer does not",
       {.play_shared_audio_here = true,
        .own_node_id = "me",
        .focus_holder = "H",
        .table_a = {holder_to_third},
        .all = {holder_to_third}},
       plays({})},
      {"holder naming this computer is heard once, in canonical form",
       {.play_shared_audio_here = true,
        .own_node_id = "me",
        .focus_holder = "H",
        .table_a = {holder_to_me},
        .all = {holder_to_me}},
       plays({route_ip("10.0.0.2")})},
  };
  for (const SoundCase& c : cases) {
    SoundPlan got = plan_for(c.in);
    EXPECT_EQ(got, c.want) << c.name << ": got " << describe(got);
  }
}

// Whatever a computer announces (a sink on this monitor, this computer as its speakers, that it
// is in use), sound goes to it, or is played from it, only when this computer accepts it at
// its address.
TEST(SoundPlan, OnlyAcceptedComputersGetOrSendSound) {
  const PeerInfo sink_here = routed_peer("S", "10.0.0.3", {.sink = true, .group = "mon-1"});
  const PeerInfo named_sink = routed_peer("X", "10.0.0.7", {.sink = true});
  const PeerInfo holder = routed_peer("H", "10.0.0.2", {.focused = true});
  const PeerInfo sends_here = routed_peer("T", "10.0.0.4", {.sound_to = "me", .focused = true});
  const PeerInfo also_here = routed_peer("U", "10.0.0.5", {.sound_to = "me"});
  const std::vector<SoundCase> cases = {
      {"a stranger's sink on this monitor gets nothing",
       {.own_node_id = "me", .focus_holder = "me", .table_a = {sink_here}, .accepted = only({})},
       SoundPlan{}},
      {"an accepted one does",
       {.own_node_id = "me", .focus_holder = "me", .table_a = {sink_here}, .accepted = only({"S"})},
       sends_to("10.0.0.3", 54325)},
      {"the speakers named are a stranger's",
       {.sound_speakers = "X",
        .own_node_id = "me",
        .focus_holder = "me",
        .all = {named_sink},
        .accepted = only({})},
       SoundPlan{}},
      {"a stranger holding the focus is not heard",
       {.play_shared_audio_here = true,
        .own_node_id = "me",
        .focus_holder = "H",
        .table_a = {holder},
        .all = {holder},
        .accepted = only({})},
       plays({})},
      {"nor one naming this computer and saying it is in use",
       {.play_shared_audio_here = true,
        .own_node_id = "me",
        .focus_holder = "me",
        .all = {sends_here},
        .accepted = only({})},
       plays({})},
      {"of two accepted senders the one in use comes first",
       {.play_shared_audio_here = true,
        .own_node_id = "me",
        .focus_holder = "me",
        .all = {also_here, sends_here},
        .accepted = only({"T", "U"})},
       plays({route_ip("10.0.0.4"), route_ip("10.0.0.5")})},
      {"the accepted sender only",
       {.play_shared_audio_here = true,
        .own_node_id = "me",
        .focus_holder = "me",
        .all = {also_here, sends_here},
        .accepted = only({"U"})},
       plays({route_ip("10.0.0.5")})},
  };
  for (const SoundCase& c : cases) {
    SoundPlan got = compute_sound_plan(c.in);
    EXPECT_EQ(got, c.want) << c.name << ": got " << describe(got);
  }
}

TEST(SoundPlan, ComputersSendingHereAreHeardByMonitorAndDesk) {
  const PeerInfo lone = routed_peer("L", "10.0.1.1", {.sound_to = "me"});
  const PeerInfo idle = routed_peer("I", "10.0.1.2", {.sound_to = "me", .group = "mon-1"});
  const PeerInfo used =
      routed_peer("U", "10.0.1.3", {.sound_to = "me", .focused = true, .group = "mon-1"});
  const PeerInfo elsewhere = routed_peer("E", "10.0.1.4", {.sound_to = "other"});
  SoundInputs in{.play_shared_audio_here = true,
                 .own_node_id = "me",
                 .focus_holder = "me",
                 .all = {lone, idle, used, elsewhere},
                 .accepted = everyone};
  // The one in use first.
  EXPECT_EQ(compute_sound_plan(in), plays({route_ip("10.0.1.3"), route_ip("10.0.1.1")}))
      << describe(compute_sound_plan(in));

  in.desk = std::vector<std::string>{"u"};
  EXPECT_EQ(compute_sound_plan(in), plays({route_ip("10.0.1.3")}))
      << describe(compute_sound_plan(in));
  in.desk = std::vector<std::string>{};
  EXPECT_EQ(compute_sound_plan(in), plays({}));
}

TEST(SoundPlan, OnlyAChangedPlanIsRemembered) {
  SoundRoutingState state;
  const SoundPlan first = plays({route_ip("10.0.0.2")});
  const SoundPlan second = plays({route_ip("10.0.0.2"), route_ip("10.0.0.3")});
  EXPECT_TRUE(state.remember_plan(SoundPlan{}));  // the first plan always goes out
  EXPECT_FALSE(state.remember_plan(SoundPlan{}));
  EXPECT_TRUE(state.remember_plan(first));
  EXPECT_FALSE(state.remember_plan(first));
  EXPECT_TRUE(state.remember_plan(second));
  EXPECT_TRUE(
      state.remember_plan(plays({route_ip("10.0.0.3"), route_ip("10.0.0.2")})));  // order counts
  EXPECT_TRUE(state.remember_plan(sends_to("10.0.0.3", 54325)));
  EXPECT_TRUE(state.remember_plan(sends_to("10.0.0.3", 6000)));
}

TEST(SoundMute, OnlyWithMuteNonFocused) {
  struct Case {
    bool mute_non_focused, play_here, focus_here;
    std::optional<bool> want;
  };
  for (const Case& c : std::vector<Case>{{false, false, false, std::nullopt},
                                         {false, true, true, std::nullopt},
                                         {true, false, false, true},
                                         {true, false, true, false},
                                         {true, true, false, false}}) {
    Config config;
    config.MuteNonFocused = c.mute_non_focused;
    config.PlaySharedAudioHere = c.play_here;
    EXPECT_EQ(sound_mute_for(config, c.focus_here), c.want)
        << c.mute_non_focused << c.play_here << c.focus_here;
  }
}

TEST(ClipboardPorts, ConfiguredTestAndAnnounced) {
  for (auto [configured, want] : std::vector<std::pair<std::int32_t, std::uint16_t>>{
           {0, 54323}, {-1, 54323}, {65536, 54323}, {1, 1}, {54400, 54400}, {65535, 65535}}) {
    Config config;
    config.ClipboardPort = configured;
    EXPECT_EQ(clipboard_port(config), want) << configured;
  }
  for (auto [text, want] :
       std::vector<std::pair<const char*, std::optional<std::uint16_t>>>{{nullptr, std::nullopt},
                                                                         {"40000", 40000},
                                                                         {"", std::nullopt},
                                                                         {"65536", std::nullopt},
                                                                         {"-1", std::nullopt},
                                                                         {"4o000", std::nullopt}}) {
    ScopedEnv env(kTestClipboardPeerPortVar, text);
    EXPECT_EQ(test_clipboard_peer_port(), want) << (text ? text : "unset");
  }
  const PeerInfo quiet = routed_peer("A", "::ffff:10.0.0.9");
  const PeerInfo moved = routed_peer("B", "fe80::2", {.clip_port = 54327});
  EXPECT_EQ(clip_peer_addr(std::nullopt, 54323, quiet),
            (SocketAddress{route_ip("10.0.0.9"), 54323}));
  EXPECT_EQ(clip_peer_addr(std::nullopt, 54323, moved),
            (SocketAddress{route_ip("fe80::2"), 54327}));
  EXPECT_EQ(clip_peer_addr(40000, 54323, moved), (SocketAddress{route_ip("fe80::2"), 40000}));
  PeerInfo no_address = quiet;
  no_address.address.reset();
  EXPECT_EQ(clip_peer_addr(40000, 54323, no_address), std::nullopt);
}

TrustedPeer trusted(const std::string& id, bool tools, bool same_monitor, std::string key = "") {
  return TrustedPeer{.node_id = id,
                     .key = key.empty() ? "key-" + id : key,
                     .allow_tools = tools,
                     .same_monitor = same_monitor};
}

ClipboardPeer clip(const std::string& id, const char* address, std::uint16_t port) {
  return ClipboardPeer{id, "key-" + id, {route_ip(address), port}};
}

TEST(ClipboardPeers, AcceptedComputersOfTableAThenOfTheLayout) {
  const PeerInfo a1 = routed_peer("A1", "10.0.0.2", {.clip_port = 54327});
  const PeerInfo a2 = routed_peer("A2", "10.0.0.3");
  const PeerInfo stranger = routed_peer("S", "10.0.0.4");
  const PeerInfo layout_b = routed_peer("LB", "::ffff:10.0.0.5");
  const PeerInfo layout_untrusted = routed_peer("LU", "10.0.0.6");
  ClipboardInputs in{.own_node_id = "me",
                     .own_port = 54323,
                     .table_a = {a1, stranger, a2},
                     .all = {a1, stranger, a2, layout_b, layout_untrusted},
                     .accepted = only({"A1", "A2", "LB"})};

  ClipboardPeers got = compute_clipboard_peers(in);
  EXPECT_EQ(got.peers, (std::vector<ClipboardPeer>{clip("A1", "10.0.0.2", 54327),
                                                   clip("A2", "10.0.0.3", 54323)}));
  EXPECT_TRUE(got.extra_ips.empty());

  // Placed in a layout that does not hold this computer: nothing extra.
  in.layout_nodes = {"A1", "LB"};
  EXPECT_TRUE(compute_clipboard_peers(in).extra_ips.empty());

  in.layout_nodes = {"A2", "LB", "LU", "ME", "gone"};
  got = compute_clipboard_peers(in);
  EXPECT_EQ(got.peers, (std::vector<ClipboardPeer>{clip("A1", "10.0.0.2", 54327),
                                                   clip("A2", "10.0.0.3", 54323),
                                                   clip("LB", "10.0.0.5", 54323)}));
  EXPECT_EQ(got.extra_ips, std::vector<IpAddress>{route_ip("10.0.0.5")});

  in.test_port = 40000;
  for (const ClipboardPeer& peer : compute_clipboard_peers(in).peers) {
    EXPECT_EQ(peer.address.port, 40000) << peer.address.to_string();
  }
  // Nobody accepted, nobody shared with, however near.
  in.accepted = only({});
  EXPECT_TRUE(compute_clipboard_peers(in).peers.empty());
}

TEST(ClipboardPeerAddresses, ReplacedWholeAndMatchedCanonically) {
  ClipboardPeerAddresses list;
  EXPECT_FALSE(list.contains(route_ip("10.0.0.5")));
  list.replace({route_ip("10.0.0.5"), route_ip("fe80::2")});
  EXPECT_TRUE(list.contains(route_ip("::ffff:10.0.0.5")));
  EXPECT_TRUE(list.contains_text("fe80::2"));
  EXPECT_FALSE(list.contains_text("10.0.0.6"));
  EXPECT_FALSE(list.contains_text("not an address"));
  list.replace({});
  EXPECT_FALSE(list.contains(route_ip("10.0.0.5")));
}

// Records what the engine hands to the sharing services.
class RecordingServices final : public NullCoreServices {
 public:
  std::vector<SoundPlan> plans;
  std::vector<std::vector<ClipboardPeer>> clipboard_lists;
  std::vector<bool> mutes;

  void start_audio(const SoundPlan& plan) override { plans.push_back(plan); }
  void set_clipboard_peers(const std::vector<ClipboardPeer>& peers) override {
    clipboard_lists.push_back(peers);
  }
  void mute_local_sound(bool mute) override { mutes.push_back(mute); }
};

class RoutingEngineTest : public ::testing::Test {
 protected:
  RoutingEngineTest() {
    EngineParts parts = testing::test_engine_parts(
        dir.path(), utc_now_ticks, {trusted("A1", true, false), trusted("X", false, true)});
    parts.config->value.ClipboardPort = 0;
    testing::add_quiet_discovery(parts);
    engine = std::make_shared<Engine>(std::move(parts));
    engine->set_core_services(services);
    engine->discovery->set_accepted_lookup([this](std::string_view id, std::string_view key) {
      return is_accepted_computer(*engine, id, key);
    });
  }

  // Heard from its address, where it proved its key (which counts only for accepted computers).
  void discover(const std::shared_ptr<PeerTable>& table, const PeerInfo& record) {
    table->upsert_peer(record, *record.address);
    engine->discovery->address_proven(record.node_id, record.node_key, record.address->ip);
  }

  TempDir dir;
  std::shared_ptr<RecordingServices> services = std::make_shared<RecordingServices>();
  std::shared_ptr<Engine> engine;
};

TEST_F(RoutingEngineTest, SoundGoesOutOnlyWhenThePlanChanges) {
  {
    std::unique_lock lock(engine->config->lock);
    engine->config->value.SoundSpeakers = "X";
  }
  refresh_sound_routing(*engine);
  refresh_sound_routing(*engine);
  ASSERT_EQ(services->plans.size(), 1u);  // the first plan always goes out, once
  EXPECT_EQ(services->plans[0], SoundPlan{});

  discover(engine->peer_tables.b, routed_peer("X", "10.0.0.7", {.sink = true}));
  refresh_sound_routing(*engine);
  refresh_sound_routing(*engine);
  ASSERT_EQ(services->plans.size(), 2u);
  EXPECT_EQ(services->plans[1], sends_to("10.0.0.7", 54325));

  engine->peer_tables.b->remove_peer("X");
  refresh_sound_routing(*engine);
  ASSERT_EQ(services->plans.size(), 3u);
  EXPECT_EQ(services->plans[2], SoundPlan{});
}

TEST_F(RoutingEngineTest, ClipboardPeersAreTrustedSameMonitorComputers) {
  discover(engine->peer_tables.a, routed_peer("A1", "10.0.0.2"));
  discover(engine->peer_tables.a, routed_peer("A2", "10.0.0.3"));  // not trusted
  discover(engine->peer_tables.b, routed_peer("B1", "10.0.0.4"));
  refresh_clipboard_peers(*engine);
  {
    ScopedEnv env(kTestClipboardPeerPortVar, "40000");
    refresh_clipboard_peers(*engine);
  }
  ASSERT_EQ(services->clipboard_lists.size(), 2u);
  EXPECT_EQ(services->clipboard_lists[0],
            (std::vector<ClipboardPeer>{clip("A1", "10.0.0.2", 54323)}));
  EXPECT_EQ(services->clipboard_lists[1],
            (std::vector<ClipboardPeer>{clip("A1", "10.0.0.2", 40000)}));
  EXPECT_FALSE(is_clipboard_peer_ip(*engine, route_ip("10.0.0.4")));  // no screen layout yet
}

// The trusted computer heard from an address where it never proved its key (its node id and
// public key copied by another) gets no clipboard and no sound.
TEST_F(RoutingEngineTest, AnAcceptedComputersRecordCountsOnlyWhereItProvedItsKey) {
  {
    std::unique_lock lock(engine->config->lock);
    engine->config->value.SoundSpeakers = "X";
  }
  for (const auto& [id, table] :
       {std::pair{"A1", engine->peer_tables.a}, std::pair{"X", engine->peer_tables.b}}) {
    PeerInfo copied = routed_peer(id, "10.0.0.66", {.sink = true});
    table->upsert_peer(copied, *copied.address);
  }
  refresh_clipboard_peers(*engine);
  refresh_sound_routing(*engine);
  ASSERT_EQ(services->clipboard_lists.size(), 1u);
  EXPECT_TRUE(services->clipboard_lists[0].empty());
  ASSERT_EQ(services->plans.size(), 1u);
  EXPECT_EQ(services->plans[0], SoundPlan{});
}

TEST_F(RoutingEngineTest, MuteFollowsFocusOnlyWhenAsked) {
  apply_sound_mute(*engine, false);
  EXPECT_TRUE(services->mutes.empty());
  {
    std::unique_lock lock(engine->config->lock);
    engine->config->value.MuteNonFocused = true;
  }
  apply_sound_mute(*engine, false);
  apply_sound_mute(*engine, true);
  EXPECT_EQ(services->mutes, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace veldrune
