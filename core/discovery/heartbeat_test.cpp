#include "core/discovery/heartbeat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace veldrune {
namespace {

using Json = nlohmann::json;

constexpr Ticks kNow = 638'000'000'000'000'000;
const SocketAddress kFrom{IpAddress::v4(10, 0, 0, 2), 54321};

Json parsed_message(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

std::string stamp(Ticks ticks) { return format_ticks_utc(ticks); }

// A heartbeat object with the required members and `extra` members merged over them.
Json heartbeat_with(const Json& extra) {
  Json hb = {{"node_id", "mac-1"},
             {"machine_name", "Mac"},
             {"message_type", "heartbeat"},
             {"timestamp_utc", stamp(kNow)},
             {"node_key", "KEY"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) hb[it.key()] = *it;
  return hb;
}

PeerInfo full_heartbeat() {
  PeerInfo hb = default_heartbeat(kNow);
  hb.node_id = "mac-1";
  hb.machine_name = "Mac";
  hb.has_local_input = true;
  hb.is_focused = true;
  hb.input_port = 54330;
  hb.monitor_input_code = 17;
  hb.monitor_group_key = "edid:DEL-A-1";
  hb.monitor_identity_verified = true;
  hb.services_port = 54324;
  hb.folders_gen = "g7";
  hb.ssh = true;
  hb.audio_sink = true;
  hb.sound_to = "studio";
  hb.clip_port = 54323;
  hb.audio_port = 54326;
  hb.node_key = "KEY";
  hb.layout = 1;
  hb.layout_ver = 9;
  ScreenInfo screen;
  screen.id = "1";
  screen.name = "Built-in";
  screen.x = -1920;
  screen.width = 1920;
  screen.height = 1080;
  screen.scale_percent = 200;
  screen.width_mm = 600;
  screen.height_mm = 340;
  screen.shared_key = "edid:DEL-A-1";
  screen.key = "fp1";
  hb.screens = {screen};
  hb.no_cross = "busy";
  hb.desk = "desk-1";
  hb.site_ver = 4;
  hb.desk_wait = "a,b";
  hb.dir_user = "alice";
  hb.signin = true;
  hb.ver = "1.2.3";
  hb.port = PortInfo{2, true, {15, 17}, 1, {18}};
  hb.screens_set = ScreensSet{3, {{"mac-1/1", ScreenSize{"Left", 600, 340, 90}}}};
  return hb;
}

TEST(Heartbeat, WritesEveryKeyInAnnouncedOrder) {
  std::string text = json_to_text(heartbeat_json(full_heartbeat()));
  const char* order[] = {"node_id",
                         "machine_name",
                         "has_local_input",
                         "is_focused",
                         "input_port",
                         "monitor_input_code",
                         "monitor_group_key",
                         "monitor_identity_verified",
                         "timestamp_utc",
                         "services_port",
                         "folders_gen",
                         "ssh",
                         "audio_sink",
                         "sound_to",
                         "clip_port",
                         "audio_port",
                         "node_key",
                         "os",
                         "message_type",
                         "layout",
                         "layout_ver",
                         "screens",
                         "no_cross",
                         "desk",
                         "site_ver",
                         "desk_wait",
                         "dir_user",
                         "signin",
                         "ver",
                         "port",
                         "screens_set"};
  std::size_t at = 0;
  for (const char* key : order) {
    std::size_t found = text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << text;
    at = found;
  }
  EXPECT_NE(
      text.find(
          R"("port":{"cable":"hdmi","live":true,"inputs":[15,17],"sure":"deduced","empty":[18]})"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"("screens_set":{"ver":3,"map":{"mac-1/1":{"name":"Left","w_mm":600,"h_mm":340,"rotation":90}}})"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"({"id":"1","name":"Built-in","x":-1920,"y":0,"w":1920,"h":1080,"scale":200,"mm_w":600,"mm_h":340,"shared":"edid:DEL-A-1","fp":"fp1"})"),
      std::string::npos);
}

TEST(Heartbeat, LeavesOutConditionalKeysWhenEmpty) {
  PeerInfo hb = default_heartbeat(kNow);
  hb.node_id = "n";
  hb.no_cross = "only with layout";
  hb.screens = full_heartbeat().screens;
  hb.port.empty = {18};  // "empty" alone does not make a port object
  std::string text = json_to_text(heartbeat_json(hb));
  for (const char* key :
       {"sound_to", "clip_port", "audio_port", "layout", "screens", "no_cross", "desk", "site_ver",
        "desk_wait", "dir_user", "signin", "ver", "port", "screens_set"}) {
    EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
  }
  EXPECT_NE(text.find(R"("os":"linux","message_type":"heartbeat")"), std::string::npos) << text;
}

TEST(Heartbeat, ReadsBackWhatItWrites) {
  PeerInfo sent = full_heartbeat();
  auto read = read_heartbeat(heartbeat_json(sent).to_value(), kFrom, kNow);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(json_to_text(heartbeat_json(*read)), json_to_text(heartbeat_json(sent)));
  EXPECT_EQ(read->address, kFrom);
  EXPECT_EQ(read->discovery_port, 54321);
}

struct ReadCase {
  const char* name;
  Json extra;           // merged over a valid heartbeat
  std::string ignored;  // the reason, or empty when stored
  std::function<void(const PeerInfo&)> check = [](const PeerInfo&) {};
};

TEST(Heartbeat, ReadLimits) {
  std::string long_id(70, 'n');
  std::string emoji_name = std::string(63, 'm') + "\xF0\x9F\x98\x80";  // 63 + 2 units
  Json twenty_screens = Json::array();
  for (int i = 0; i < 20; ++i) {
    twenty_screens.push_back({{"id", std::to_string(i)}, {"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}});
  }
  Json mixed_screens = Json::array({
      {{"id", "zero"}, {"x", 0}, {"y", 0}, {"w", 0}, {"h", 10}},
      {{"id", "fp"}, {"x", 0}, {"y", 0}, {"w", 0}, {"h", 0}, {"fp", "f"}},
      {{"id", ""}, {"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}},
      {{"id", "far"}, {"x", 1'000'001}, {"y", 0}, {"w", 10}, {"h", 10}},
      {{"id", "s150"}, {"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"scale", 150}},
      {{"id", "s5000"}, {"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"scale", 5000}},
      {{"id", "s200000"}, {"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"scale", 200000}},
      {{"id", "longfp"}, {"x", 0}, {"y", 0}, {"w", 0}, {"h", 1}, {"fp", std::string(129, 'f')}},
  });
  std::vector<ReadCase> cases = {
      {"null stamp", {{"timestamp_utc", nullptr}}, "timestamp_utc: not a date"},
      {"stamp not a date", {{"timestamp_utc", "yesterday"}}, "timestamp_utc: not a date"},
      {"301 s old", {{"timestamp_utc", stamp(kNow - 3'010'000'000)}}, "clock skew"},
      {"301 s ahead", {{"timestamp_utc", stamp(kNow + 3'010'000'000)}}, "clock skew"},
      {"299 s old", {{"timestamp_utc", stamp(kNow - 2'990'000'000)}}, ""},
      {"input_port as text", {{"input_port", "54322"}}, "input_port: not a number"},
      {"input_port above i32", {{"input_port", 3'000'000'000LL}}, "input_port: out of range"},
      {"code 256", {{"monitor_input_code", 256}}, "monitor_input_code: out of range"},
      {"node_id null", {{"node_id", nullptr}}, "node_id: null"},
      {"node_id number", {{"node_id", 5}}, "node_id: not a string"},
      {"node_id blank", {{"node_id", " \t"}}, "no node id"},
      {"node_id empty", {{"node_id", ""}}, "no node id"},
      {"ssh as text", {{"ssh", "yes"}}, "ssh: not a bool"},
      {"os number", {{"os", 1}}, "os: not a string"},
      {"folders_gen null",
       {{"folders_gen", nullptr}},
       "",
       [](const PeerInfo& p) { EXPECT_EQ(p.folders_gen, ""); }},
      {"lenient members",
       {{"clip_port", "x"},
        {"audio_port", 70000},
        {"layout", 2000},
        {"layout_ver", -1},
        {"site_ver", "7"},
        {"sound_to", 3},
        {"no_cross", false},
        {"signin", "true"},
        {"ver", 1},
        {"port", 5},
        {"screens", "none"},
        {"screens_set", 1}},
       "",
       [](const PeerInfo& p) {
         EXPECT_EQ(p.clip_port, 0);
         EXPECT_EQ(p.audio_port, 0);
         EXPECT_EQ(p.layout, 0u);
         EXPECT_EQ(p.layout_ver, 0u);
         EXPECT_EQ(p.site_ver, 0u);
         EXPECT_FALSE(p.signin);
         EXPECT_TRUE(port_info_empty(p.port));
         EXPECT_TRUE(p.screens.empty());
         EXPECT_EQ(p.screens_set.ver, 0u);
       }},
      {"long texts cut",
       {{"node_id", long_id},
        {"machine_name", emoji_name},
        {"monitor_group_key", std::string(200, 'k')},
        {"node_key", std::string(513, 'K')},
        {"dir_user", "ALICE"},
        {"desk_wait", std::string(2000, 'w')},
        {"ver", std::string(40, 'v')}},
       "",
       [&](const PeerInfo& p) {
         EXPECT_EQ(p.node_id, long_id.substr(0, 64));
         EXPECT_EQ(p.machine_name, std::string(63, 'm'));  // no half of the emoji
         EXPECT_EQ(p.monitor_group_key.size(), 128u);
         EXPECT_EQ(p.node_key, "");
         EXPECT_EQ(p.dir_user, "alice");
         EXPECT_EQ(p.desk_wait.size(), 1024u);
         EXPECT_EQ(p.ver.size(), 32u);
       }},
      {"20 screens keep 16",
       {{"screens", twenty_screens}},
       "",
       [](const PeerInfo& p) {
         ASSERT_EQ(p.screens.size(), 16u);
         EXPECT_EQ(p.screens.back().id, "15");
       }},
      {"screen checks",
       {{"screens", mixed_screens}},
       "",
       [](const PeerInfo& p) {
         ASSERT_EQ(p.screens.size(), 4u);
         EXPECT_EQ(p.screens[0].id, "fp");
         EXPECT_EQ(p.screens[1].scale_percent, 150u);
         EXPECT_EQ(p.screens[2].scale_percent, 1000u);
         EXPECT_EQ(p.screens[3].scale_percent, 0u);
       }},
      {"port object",
       {{"port",
         {{"cable", "HDMI"},
          {"live", "yes"},
          {"inputs", {0, 15, 300, 17, -3, "16"}},
          {"sure", "confirmed"}}}},
       "",
       [](const PeerInfo& p) {
         EXPECT_EQ(p.port.cable, 2);
         EXPECT_FALSE(p.port.live.has_value());
         EXPECT_EQ(p.port.inputs, (std::vector<std::uint8_t>{15, 17}));
         EXPECT_EQ(p.port.sure, 2);
       }},
      {"screens_set",
       {{"screens_set",
         {{"ver", 5},
          {"map",
           {{"a", {{"w_mm", 19}, {"h_mm", 300}}},
            {"b", {{"w_mm", 19}, {"h_mm", 300}, {"name", " Left "}}},
            {"c", {{"rotation", 45}}},
            {"d", {{"rotation", 270}, {"w_mm", 5001}, {"h_mm", 300}}},
            {" ", {{"name", "blank key"}}}}}}}},
       "",
       [](const PeerInfo& p) {
         EXPECT_EQ(p.screens_set.ver, 5u);
         ScreenSizes expected = {{"b", ScreenSize{"Left", 0, 0, 0}},
                                 {"d", ScreenSize{"", 0, 0, 270}}};
         EXPECT_EQ(p.screens_set.map, expected);
       }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_heartbeat(heartbeat_with(c.extra), kFrom, kNow);
    if (!c.ignored.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.ignored);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    c.check(*read);
  }

  Json no_stamp = heartbeat_with({});
  no_stamp.erase("timestamp_utc");
  auto read = read_heartbeat(no_stamp, kFrom, kNow);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->timestamp_utc, kNow);
}

TEST(Heartbeat, ScreenSizesExamineOnlyTheFirst64Members) {
  Json map = Json::object();
  for (int i = 0; i < 70; ++i) map[fmt::format("k{:02}", i)] = {{"name", "n"}};
  map["k00"] = "not an object";  // skipped, but still counts
  ScreenSizes sizes = read_screen_sizes(map);
  EXPECT_EQ(sizes.size(), 63u);
  EXPECT_FALSE(sizes.contains("k64"));
  EXPECT_EQ(json_to_text(screen_sizes_json({{"x", ScreenSize{}}})), R"({"x":{}})");
}

TEST(Heartbeat, OwnHeartbeatFromConfiguration) {
  Config config;
  config.NodeId = "mac-1";
  config.MachineName = "Mac";
  config.HasLocalInput = false;
  config.InputPort = 54400;
  config.MonitorInputCode = 17;
  config.IsDetectedMonitorFingerprintVerified = true;
  config.DetectedMonitorFingerprint = "edid:X-1-2";
  config.MonitorGroupOverride = "  desk-left ";

  PeerInfo hb = own_heartbeat(config, std::optional<std::string>("mac-1"), kNow);
  EXPECT_EQ(hb.monitor_group_key, "desk-left");
  EXPECT_TRUE(hb.is_focused);
  EXPECT_FALSE(hb.has_local_input);
  EXPECT_EQ(hb.input_port, 54400);
  EXPECT_EQ(hb.monitor_input_code, 17);
  EXPECT_TRUE(hb.monitor_identity_verified);
  EXPECT_EQ(hb.timestamp_utc, kNow);
  EXPECT_EQ(hb.os, "linux");
  EXPECT_EQ(hb.message_type, "heartbeat");

  EXPECT_FALSE(own_heartbeat(config, std::optional<std::string>("MAC-1"), kNow).is_focused);
  EXPECT_FALSE(own_heartbeat(config, std::nullopt, kNow).is_focused);
  config.MonitorGroupOverride = " ";
  EXPECT_EQ(own_monitor_group_key(config), "edid:X-1-2");
}

TEST(Heartbeat, OversizedHeartbeatLeavesOutDetailUntilItFits) {
  PeerInfo hb = full_heartbeat();
  for (int i = 0; i < 64; ++i) {
    hb.screens_set.map[fmt::format("screen-{:03}-{}", i, std::string(100, 'k'))] =
        ScreenSize{std::string(64, 'n'), 600, 340, 0};
  }
  hb.desk_wait = std::string(1024, 'w');
  hb.screens.assign(16, hb.screens.front());
  for (ScreenInfo& screen : hb.screens) screen.name = std::string(128, '<');  // 6 bytes each
  ASSERT_GT(json_to_text(heartbeat_json(hb)).size(), kMaxDiscoveryDatagram);

  std::vector<std::string> left_out;
  std::string text = fitted_heartbeat_text(hb, kMaxDiscoveryDatagram, &left_out);
  EXPECT_LE(text.size(), kMaxDiscoveryDatagram);
  ASSERT_FALSE(left_out.empty());
  EXPECT_EQ(left_out.front(), "screens_set");
  auto read = read_heartbeat(parsed_message(text), kFrom, kNow);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->node_id, "mac-1");
  EXPECT_EQ(read->screens_set.ver, 0u);  // a version without its map would wipe names
  EXPECT_FALSE(read->screens.empty());

  std::vector<std::string> none;
  PeerInfo small = full_heartbeat();
  EXPECT_EQ(fitted_heartbeat_text(small, kMaxDiscoveryDatagram, &none),
            json_to_text(heartbeat_json(small)));
  EXPECT_TRUE(none.empty());
}

TEST(Heartbeat, FocusClaimRoundTrip) {
  FocusClaim claim{"focus_claim", "mac-1", kNow, 17, std::nullopt, 54322};
  std::string text = json_to_text(focus_claim_json(claim));
  EXPECT_NE(text.find(R"("claimer_ip":null)"), std::string::npos) << text;
  auto read = read_focus_claim(parsed_message(text), 0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, claim);

  claim.claimer_ip = "10.0.0.2";
  read = read_focus_claim(focus_claim_json(claim).to_value(), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, claim);

  auto defaults = read_focus_claim(parsed_message("{}"), kNow);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (FocusClaim{"focus_claim", "", kNow, 15, std::nullopt, 54322}));
  EXPECT_EQ(read_focus_claim(parsed_message(R"({"claimer_ip":5})"), kNow).error(),
            "claimer_ip: not a string");
  EXPECT_EQ(read_focus_claim(parsed_message("[]"), kNow).error(), "not an object");
}

}  // namespace
}  // namespace veldrune
