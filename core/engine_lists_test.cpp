#include "core/engine_lists.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

std::vector<std::string> sorted(std::vector<std::string> items,
                                bool (*order)(std::string_view, std::string_view)) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const std::string& a, const std::string& b) { return order(a, b); });
  return items;
}

TEST(ListOrders, MonitorNamesPutNamedAndLongerFirst) {
  EXPECT_EQ(sorted({"Display 1", "", "LG", "DELL U2720Q"}, monitor_name_order),
            (std::vector<std::string>{"DELL U2720Q", "LG", "Display 1", ""}));
  EXPECT_EQ(sorted({"Generic PnP Monitor", "Zed", "Abc", "  "}, monitor_name_order),
            (std::vector<std::string>{"Abc", "Zed", "Generic PnP Monitor", "  "}));
  // "Display" alone, without the space, is a real name.
  EXPECT_FALSE(is_generic_monitor_name("Display"));
  EXPECT_TRUE(is_generic_monitor_name("GENERIC PNP MONITOR"));
}

TEST(ListOrders, TextsIgnoreCaseAndPrefixesComeFirst) {
  EXPECT_EQ(sorted({"Gamma", "beta", "Alpha", "a_b", "ab", "a"}, text_order_ignore_case),
            (std::vector<std::string>{"a", "a_b", "ab", "Alpha", "beta", "Gamma"}));
  // Equal under lower-casing: neither comes first, so a stable sort keeps their order.
  EXPECT_FALSE(text_order_ignore_case("ÉCOLE", "école"));
  EXPECT_FALSE(text_order_ignore_case("école", "ÉCOLE"));
}

TEST(ListOrders, MachineNamesUpperCasedSoUnderscoreFollowsLetters) {
  EXPECT_EQ(sorted({"Gamma", "a_b", "beta", "ab", "Alpha", "a"}, machine_name_order),
            (std::vector<std::string>{"a", "ab", "Alpha", "a_b", "beta", "Gamma"}));
  // ß has no one-character upper case: it stays itself and sorts after every ASCII letter.
  EXPECT_TRUE(machine_name_order("sz", "\xC3\x9F"));
  EXPECT_FALSE(machine_name_order("\xC3\xA9", "\xC3\x89"));  // é equals É
}

TEST(ListOrders, JsonObjectsByName) {
  std::vector<J> items;
  items.push_back(J::object().f("name", "b"));
  items.push_back(J::object().f("name", 5));
  items.push_back(J::object().f("name", "a"));
  std::stable_sort(items.begin(), items.end(), json_name_order);
  EXPECT_EQ(items[0].find("name")->kind(), JKind::integer);  // counts as ""
  EXPECT_EQ(items[1].find("name")->text(), "a");
  EXPECT_EQ(items[2].find("name")->text(), "b");
}

TEST(Versions, ParseAndCompare) {
  struct Case {
    const char* text;
    std::vector<std::uint32_t> parts;
  };
  const Case cases[] = {
      {"1.7.10", {1, 7, 10}},
      {"  1.7.10 ", {1, 7, 10}},
      {"1.2.3.4", {1, 2, 3}},
      {"2.x", {2, 0}},
      {"", {0}},
      {"1..3", {1, 0, 3}},
      {"99999999999.1", {0, 1}},
      {"-1.2", {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parts) << c.text;

  struct Newer {
    const char* a;
    const char* b;
    bool newer;
  };
  const Newer pairs[] = {
      {"1.7.10", "1.7.9", true}, {"1.7.9", "1.7.10", false},    {"2", "1.9.9", true},
      {"1.7", "1.7.0", false},   {"1.7.0", "1.7", false},       {"1.7.1", "1.7", true},
      {"", "0.0.1", false},      {"1.7.10.5", "1.7.10", false},
  };
  for (const auto& p : pairs) EXPECT_EQ(version_is_newer(p.a, p.b), p.newer) << p.a << " " << p.b;
}

TEST(ServiceReplies, AccountDevicesKeepOnlyThisApp) {
  auto devices = nlohmann::json::parse(R"([
    {"id": "d1", "name": "Mac", "platform": "macos", "seen": 1700000000123, "app": "veldrune"},
    {"id": "d2", "name": "Other"},
    {"id": "d3", "app": "Veldrune"},
    {"id": "me", "app": "veldrune", "seen": "yesterday"},
    {"app": "veldrune", "seen": 9223372036854775807}
  ])");
  std::vector<AccountDevice> got;
  std::size_t pos = 0;
  while (auto device = next_account_device(devices, pos, "me")) got.push_back(*device);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(
      got[0],
      (AccountDevice{"d1", "Mac", "macos",
                     1'700'000'000LL * kTicksPerSecond + 123 * 10'000 + kUnixEpochTicks, false}));
  EXPECT_EQ(got[1], (AccountDevice{"me", "", "", kUnixEpochTicks, true}));
  EXPECT_EQ(got[2].seen, kUnixEpochTicks);  // too far out to be a time
  std::size_t none = 0;
  EXPECT_FALSE(next_account_device(nlohmann::json::object(), none, "me"));
}

TEST(ServiceReplies, FindsTheFirstUsableEd25519Key) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  const std::string x = b64url_encode(key);
  auto set = nlohmann::json::parse(R"({"keys": [
      {"crv": "P-256", "x": ")" + x +
                                   R"(", "kid": "p"},
      {"crv": "Ed25519", "x": "AAAA", "kid": "short"},
      {"crv": "ed25519", "x": ")" + x +
                                   R"(", "kid": "case"},
      {"crv": "Ed25519", "x": ")" + x +
                                   R"(", "kid": "good", "kty": "nonsense"},
      {"crv": "Ed25519", "x": ")" + x +
                                   R"("}
  ]})");
  auto found = find_ed25519_jwk(set);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kid, "good");
  EXPECT_TRUE(std::equal(key.begin(), key.end(), found->x.begin()));
  EXPECT_FALSE(find_ed25519_jwk(nlohmann::json::parse(R"({"keys": 3})")));
}

TEST(ServiceReplies, Base64UrlRoundTripsAndRefusesOtherCharacters) {
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x01};
  EXPECT_EQ(b64url_encode(bytes), "-_-_AQ");
  EXPECT_EQ(b64url_decode("-_-_AQ"), bytes);
  EXPECT_EQ(b64url_decode("-_-_AQ=="), bytes);
  EXPECT_EQ(b64url_decode("-_-_AQ==="), bytes);  // every trailing "=" goes
  EXPECT_EQ(b64url_decode("-_-_AR"), bytes);     // leftover bits are not looked at
  EXPECT_FALSE(b64url_decode("+/+/AQ"));
  EXPECT_FALSE(b64url_decode("-_-_A"));
  EXPECT_FALSE(b64url_decode("-_=-"));
}

TEST(ServiceReplies, FormUrlDecode) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a+b%2Fc%zz", "a b/c%zz"}, {"%41%4a%4A", "AJJ"},    {"100%", "100%"}, {"%4", "%4"},
      {"%C3%A9", "\xC3\xA9"},     {"%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_url_decode(c.in), c.out) << c.in;
}

TEST(ShortcutTexts, TrimmedAndNonEmpty) {
  std::string_view rest = " Ctrl+1 ,, , Alt+2,";
  std::vector<std::string_view> got;
  while (auto item = next_shortcut_text(rest, ',')) got.push_back(*item);
  EXPECT_EQ(got, (std::vector<std::string_view>{"Ctrl+1", "Alt+2"}));
}

TEST(UserFolders, SkipsSharedAndInvalidNames) {
  TempDir dir;
  for (const char* name : {"alice", "Shared", "shared", "bad\xFF"}) {
    std::filesystem::create_directory(dir / name);
  }
  std::filesystem::directory_iterator it(dir.path());
  std::vector<std::string> names;
  while (auto path = next_user_folder(it)) names.push_back(path->filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "shared"}));
}

TEST(MonitorPorts, InputsFitCables) {
  struct Case {
    std::uint8_t cable;
    std::uint8_t code;
    bool fits;
  };
  const Case cases[] = {
      {kCableDvi, 17, true},  {kCableVga, 3, false},
      {kCableDp, 27, true},   {kCableDp, 3, false},
      {kCableDp, 15, true},   {kCableUnknown, 3, true},
      {kCableHdmi, 18, true}, {kCableHdmi, 15, false},
      {kCableVga, 2, true},   {9, 16, true},
      {9, 0, true},           {kCableDvi, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input_fits_cable(c.cable, c.code), c.fits) << int(c.cable) << " " << int(c.code);
  }
  const std::uint8_t codes[] = {15, 17, 18};
  const std::uint8_t taken[] = {17};
  EXPECT_TRUE(has_free_input_of_kind(codes, kCableHdmi, taken));
  const std::uint8_t both[] = {17, 18};
  EXPECT_FALSE(has_free_input_of_kind(codes, kCableHdmi, both));
  EXPECT_FALSE(has_free_input_of_kind(codes, kCableVga, {}));
}

TEST(Geometry, DistanceToScreen) {
  const PixelRect screen{100, 200, 1920, 1080};
  EXPECT_EQ(distance_sq_to_screen(97, 196, screen), 25);
  EXPECT_EQ(distance_sq_to_screen(500, 500, screen), 0);
  EXPECT_EQ(distance_sq_to_screen(2019, 1279, screen), 0);  // last pixel
  EXPECT_EQ(distance_sq_to_screen(2020, 1279, screen), 1);
  EXPECT_EQ(distance_sq_to_screen(-1'000'000, 700, screen), 1'000'100LL * 1'000'100LL);
}

TEST(SoundPacing, StartMovesAheadByEachChunk) {
  using namespace std::chrono_literals;
  const SoundPacer::TimePoint t0{};
  SoundPacer pacer;
  pacer.set_format(48000, 2);  // 192000 bytes per second
  EXPECT_TRUE(pacer.active());
  EXPECT_EQ(pacer.bytes_due(t0 + 1s), 0u);  // not started
  auto format = pacer.advance(19200, t0);   // 100 ms of sound: start = t0 + 100 ms
  EXPECT_EQ(format.rate, 48000u);
  EXPECT_EQ(format.channels, 2u);
  EXPECT_EQ(pacer.bytes_due(t0), 0u);  // start lies ahead: negative gives 0
  EXPECT_EQ(pacer.queued_bytes(t0), 19200u);
  EXPECT_EQ(pacer.queued_bytes(t0 + 75ms), 4800u);
  EXPECT_EQ(pacer.queued_bytes(t0 + 100ms), 0u);
  EXPECT_EQ(pacer.bytes_due(t0 + 600ms), 96000u);
  pacer.advance(19200, t0 + 50ms);  // start still ahead: it grows from the start
  EXPECT_EQ(pacer.bytes_due(t0 + 1200ms), 192000u);
  pacer.advance(19200, t0 + 1s);  // start in the past: from now
  EXPECT_EQ(pacer.bytes_due(t0 + 1100ms), 0u);
  pacer.reset();
  EXPECT_EQ(pacer.bytes_due(t0 + 5s), 0u);
  pacer.stop();
  EXPECT_FALSE(pacer.active());
  SoundPacer unformatted;
  unformatted.advance(100, t0);  // no rate: no division by zero
  EXPECT_EQ(unformatted.bytes_due(t0 + 1s), 0u);
  EXPECT_EQ(unformatted.queued_bytes(t0), 0u);
}

}  // namespace
}  // namespace veldrune
