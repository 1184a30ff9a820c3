// Reading the machine policy: on/off values, GroupRules lines, the document's members, and the
// configuration fields a policy writes.
#include "core/policy/machine_policy.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace veldrune {
namespace {

nlohmann::json parsed_policy(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(nlohmann::json());
}

TEST(PolicyFlag, ReadsBooleansWholeNumbersAndWords) {
  struct Case {
    const char* json;
    PolicyFlag flag;
  } cases[] = {
      {"true", PolicyFlag::on},
      {"false", PolicyFlag::off},
      {"1", PolicyFlag::on},
      {"-3", PolicyFlag::on},
      {"0", PolicyFlag::off},
      {"9223372036854775807", PolicyFlag::on},
      {"9223372036854775808", PolicyFlag::unknown},  // beyond the signed 64-bit range
      {"1.0", PolicyFlag::unknown},
      {"0.0", PolicyFlag::unknown},
      {R"(" Yes ")", PolicyFlag::on},
      {R"("ON")", PolicyFlag::on},
      {R"("1")", PolicyFlag::on},
      {R"("no")", PolicyFlag::off},
      {R"("Off")", PolicyFlag::off},
      {R"("0")", PolicyFlag::off},
      {R"("maybe")", PolicyFlag::unknown},
      {R"("")", PolicyFlag::unknown},
      {"null", PolicyFlag::unknown},
      {"[true]", PolicyFlag::unknown},
      {R"({"on":true})", PolicyFlag::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_flag(parsed_policy(c.json)), c.flag) << c.json;
  }
}

TEST(GroupRuleLine, LocksRecommendsAndKeepsWhatItCannotRead) {
  struct Case {
    const char* line;
    std::optional<GroupRule> rule;
  } cases[] = {
      {"Designers: EnableSmartClipboard=Off, AllowSsh=On (default)",
       GroupRule{"Designers", {}, {{"EnableSmartClipboard", false}}, {{"AllowSsh", true}}}},
      {"Designers: enablesmartclipboard = NO",
       GroupRule{"Designers", {}, {{"EnableSmartClipboard", false}}, {}}},
      // Text after the marker is dropped; the marker matches in any letter case.
      {"Designers: AllowSsh=yes (DEFAULT) for now",
       GroupRule{"Designers", {}, {}, {{"AllowSsh", true}}}},
      // ";" separates too, empty entries are skipped, a later entry replaces an earlier one.
      {"  Sales  : SignInScreen=on;; SignInScreen=off ,",
       GroupRule{"Sales", {}, {{"SignInScreen", false}}, {}}},
      {"Designers: clipboard, AllowSsh=maybe,  Nonsense=On ",
       GroupRule{"Designers", {"clipboard", "AllowSsh=maybe", "Nonsense=On"}, {}, {}}},
      {"Designers:", GroupRule{"Designers", {}, {}, {}}},
      {"CORP\\Designers: AllowFolders=0 (default)",
       GroupRule{"CORP\\Designers", {}, {}, {{"AllowFolders", false}}}},
      // Only the first colon splits.
      {"A: ShowUpdateNotices=off: extra",
       GroupRule{"A", {"ShowUpdateNotices=off: extra"}, {}, {}}},
      {"Designers EnableSmartClipboard=Off", std::nullopt},
      {"   : EnableSmartClipboard=Off", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_group_rule_line(c.line), c.rule) << c.line;
  }
}

TEST(MachinePolicyDocument, ReadsEachMemberAndDropsTheRest) {
  MachinePolicy policy = parse_machine_policy(parsed_policy(R"js({
    "Locked": {"EnableSmartClipboard": false, "enablesmartclipboard": true, "Bogus": true,
               "AllowSsh": "maybe"},
    "Recommended": {"ShareLocalInput": "no", "HideInactivePointer": 1},
    "Groups": {" Zeta ": {"Locked": {"AllowFolders": false}},
               "Alpha": {"Recommended": {"SignInScreen": true}, "Locked": "all"}},
    "GroupRules": "Beta: AllowSsh=off\r\nno colon here\nGamma: PlaySharedAudioHere=on (default)",
    "DesksByUser": "yes",
    "EntraClientId": "client", "EntraTenant": 7,
    "Unknown": {"anything": true}
  })js"));
  EXPECT_EQ(policy.locked, (SettingMap{{"EnableSmartClipboard", false}}));
  EXPECT_EQ(policy.recommended, (SettingMap{{"HideInactivePointer", true}, {"ShareLocalInput", false}}));
  ASSERT_EQ(policy.group_rules.size(), 4u);
  // Groups in the byte order of their keys (" Zeta " before "Alpha"), then the lines in order.
  EXPECT_EQ(policy.group_rules[0], (GroupRule{"Zeta", {}, {{"AllowFolders", false}}, {}}));
  EXPECT_EQ(policy.group_rules[1], (GroupRule{"Alpha", {}, {}, {{"SignInScreen", true}}}));
  EXPECT_EQ(policy.group_rules[2].group, "Beta");
  EXPECT_EQ(policy.group_rules[3].group, "Gamma");
  EXPECT_TRUE(policy.desks_by_user);
  EXPECT_EQ(policy.entra_client_id, "client");
  EXPECT_EQ(policy.entra_tenant, "");
  EXPECT_TRUE(policy.error.empty());
  EXPECT_TRUE(policy_has_settings(policy));
}

TEST(MachinePolicyDocument, WrongTypesGiveTheEmptyPolicy) {
  for (const char* text : {"[]", "7", R"("text")",
                           R"({"Locked": [], "Recommended": 3, "Groups": [], "GroupRules": 5,
                               "DesksByUser": 1.0})"}) {
    EXPECT_EQ(parse_machine_policy(parsed_policy(text)), MachinePolicy{}) << text;
  }
}

TEST(MachinePolicyDocument, GroupRulesAsAnArrayOfLines) {
  MachinePolicy policy = parse_machine_policy(
      parsed_policy(R"({"GroupRules": ["A: AllowSsh=off", 4, null, "B: AllowFolders=on"]})"));
  ASSERT_EQ(policy.group_rules.size(), 2u);
  EXPECT_EQ(policy.group_rules[1], (GroupRule{"B", {}, {{"AllowFolders", true}}, {}}));
}

TEST(MachinePolicyDocument, DesksByUserOnlyWhenOn) {
  for (auto [text, on] : std::initializer_list<std::pair<const char*, bool>>{
           {R"({"DesksByUser": 1})", true},
           {R"({"DesksByUser": "YES"})", true},
           {R"({"DesksByUser": 1.0})", false},
           {R"({"DesksByUser": "perhaps"})", false},
           {R"({"DesksByUser": false})", false}}) {
    EXPECT_EQ(parse_machine_policy(parsed_policy(text)).desks_by_user, on) << text;
  }
}

TEST(MachinePolicyDocument, TopLevelSettingsOfTheAdministratorsFileAreLocks) {
  nlohmann::json document =
      parsed_policy(R"({"EnableSmartClipboard": false, "Locked": {"EnableSmartClipboard": true,
                 "AllowSsh": false}, "enablesmartclipboard": true, "SignInScreen": "sometimes"})");
  MachinePolicy policy = parse_machine_policy(document);
  add_top_level_locks(policy, document);
  EXPECT_EQ(policy.locked, (SettingMap{{"AllowSsh", false}, {"EnableSmartClipboard", false}}));
}

TEST(MachinePolicyDocument, IgnoredEntriesAndDesksByUserAloneAreNoSettings) {
  MachinePolicy policy;
  policy.desks_by_user = true;
  policy.group_rules.push_back(GroupRule{"A", {"junk"}, {}, {}});
  EXPECT_FALSE(policy_has_settings(policy));
  policy.group_rules.push_back(GroupRule{"B", {}, {}, {{"AllowSsh", true}}});
  EXPECT_TRUE(policy_has_settings(policy));
}

TEST(SettingByPolicyKey, WritesOnlyTheSevenConfigurationFields) {
  Config config;
  for (const auto& row : kLockableSettings) {
    bool in_config = row.key != "AllowFileTransfers" && row.key != "AllowFolders" &&
                     row.key != "AllowSsh" && row.key != "ShowUpdateNotices";
    std::optional<bool> before = setting_by_policy_key(config, row.key);
    EXPECT_EQ(before.has_value(), in_config) << row.key;
    EXPECT_EQ(set_setting_by_policy_key(config, row.key, !before.value_or(false)), in_config)
        << row.key;
    if (in_config) {
      EXPECT_EQ(setting_by_policy_key(config, row.key), !*before) << row.key;
    }
  }
  EXPECT_FALSE(set_setting_by_policy_key(config, "enablesmartclipboard", false));
  EXPECT_FALSE(config.EnableSmartClipboard);  // flipped above from its default, left since
}

}  // namespace
}  // namespace veldrune
