// What a computer does with a pushed settings document, the sync stamps, and merging settings
// all at once or not at all.
#include "daemon/engine/offices/settings_sync.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "core/json.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

constexpr Ticks kSyncNow = 638'000'000'000'000'000;
constexpr std::uint64_t kOwnTicks = 637'000'000'000'000'000;

nlohmann::json parsed(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(nlohmann::json());
}

TEST(SettingsPush, Verdicts) {
  const std::string day_ahead = std::to_string(static_cast<std::uint64_t>(kSyncNow + kTicksPerDay));
  struct Case {
    const char* what;
    bool sync_on;
    std::optional<std::string> document;
    PushVerdict verdict;
  } cases[] = {
      {"newer", true, R"({"changed": 637000000000000001})", PushVerdict::take},
      {"a day ahead at most", true, R"({"changed": )" + day_ahead + "}", PushVerdict::take},
      {"more than a day ahead", true,
       R"({"changed": )" + std::to_string(static_cast<std::uint64_t>(kSyncNow + kTicksPerDay + 1)) +
           "}",
       PushVerdict::future},
      {"the largest stamp", true, R"({"changed": 18446744073709551615})", PushVerdict::future},
      {"equal", true, R"({"changed": 637000000000000000})", PushVerdict::older},
      {"older", true, R"({"changed": 1})", PushVerdict::older},
      {"no stamp", true, R"({"portable": {}})", PushVerdict::older},
      {"negative stamp", true, R"({"changed": -5})", PushVerdict::older},
      {"stamp as text", true, R"({"changed": "999999999999999999"})", PushVerdict::older},
      {"stamp with a fraction", true, R"({"changed": 6.4e17})", PushVerdict::older},
      {"not an object", true, R"([1, 2])", PushVerdict::bad},
      {"no document", true, std::nullopt, PushVerdict::bad},
      {"sync off here", false, R"({"changed": 637000000000000001})", PushVerdict::sync_off},
  };
  for (const auto& c : cases) {
    std::optional<nlohmann::json> document;
    if (c.document) document = parsed(*c.document);
    std::uint64_t incoming = 99;
    EXPECT_EQ(judge_settings_push(c.sync_on, document ? &*document : nullptr, kOwnTicks, kSyncNow,
                                  incoming),
              c.verdict)
        << c.what;
    if (c.verdict == PushVerdict::take) {
      EXPECT_GT(incoming, kOwnTicks) << c.what;
    }
  }
}

TEST(SettingsStamp, GrowsPastTheClockAndNeverWraps) {
  EXPECT_EQ(next_sync_stamp(5, kSyncNow), static_cast<std::uint64_t>(kSyncNow));
  EXPECT_EQ(next_sync_stamp(static_cast<std::uint64_t>(kSyncNow), kSyncNow),
            static_cast<std::uint64_t>(kSyncNow) + 1);  // two changes within one tick
  EXPECT_EQ(next_sync_stamp(std::numeric_limits<std::uint64_t>::max(), kSyncNow),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(next_sync_stamp(0, -7), 1u);
}

TEST(SettingsSyncFile, ReadsWhatItWritesAndDefaultsTheRest) {
  testing::TempDir dir;
  EXPECT_TRUE(read_settings_sync_state(dir.path()).on);
  SettingsSyncState state{false, std::numeric_limits<std::uint64_t>::max() - 1, "a|b"};
  write_settings_sync_state(dir.path(), state);
  SettingsSyncState back = read_settings_sync_state(dir.path());
  EXPECT_FALSE(back.on);
  EXPECT_EQ(back.changed, state.changed);
  EXPECT_EQ(back.last, "a|b");
  std::ofstream(dir.path() / "settings-sync.json") << R"({"on": "no", "changed": -4, "last": 3})";
  back = read_settings_sync_state(dir.path());
  EXPECT_TRUE(back.on);
  EXPECT_EQ(back.changed, 0u);
  EXPECT_EQ(back.last, "");
}

const std::vector<SettingsGroup> kGroups = {{"portable", &portable_setting_keys()},
                                            {"personal", &personal_setting_keys()}};

TEST(SettingsMerge, TakesListedKeysSkipsLocksAndKeepsTheIdentity) {
  Config current;
  current.NodeId = "me-1";
  current.MachineName = "Mine";
  current.detected_monitor_keys = {"mon"};
  nlohmann::json document = parsed(R"({
    "portable": {"HideInactivePointer": false, "EnableSmartClipboard": false,
                 "MuteNonFocused": false, "SignInScreen": true, "Unknown": 1},
    "personal": {"QuickSwitchHotkey": "Ctrl+Alt+Q", "NodeId": "them", "MachineName": "Theirs"},
    "this_computer": {"SoundSpeakers": "elsewhere"}})");
  auto [merged, changed] =
      merge_settings_groups(current, document, kGroups, {"EnableSmartClipboard"});
  EXPECT_EQ(changed, (std::vector<std::string>{"HideInactivePointer", "QuickSwitchHotkey"}));
  EXPECT_FALSE(merged.HideInactivePointer);
  EXPECT_TRUE(merged.EnableSmartClipboard) << "locked by policy";
  EXPECT_FALSE(merged.SignInScreen) << "not a portable setting";
  EXPECT_EQ(merged.SoundSpeakers, "") << "only the named groups";
  EXPECT_EQ(merged.QuickSwitchHotkey, "Ctrl+Alt+Q");
  EXPECT_EQ(merged.NodeId, "me-1");
  EXPECT_EQ(merged.MachineName, "Mine");
  EXPECT_EQ(merged.detected_monitor_keys, (std::vector<std::string>{"mon"}));
}

TEST(SettingsMerge, OneValueOfTheWrongTypeTakesNothing) {
  Config current;
  nlohmann::json document = parsed(R"({
    "portable": {"HideInactivePointer": false},
    "personal": {"EnableGlobalHotkeys": "yes please"}})");
  auto [merged, changed] = merge_settings_groups(current, document, kGroups, {});
  EXPECT_TRUE(changed.empty());
  EXPECT_TRUE(merged.HideInactivePointer) << "nothing half-applied";
  auto [same, none] = merge_settings_groups(current, parsed(R"({"portable": 5})"), kGroups, {});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace veldrune
