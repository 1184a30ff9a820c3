// Merging site, machine and group rules, and applying the result to a configuration.
#include "core/policy/effective_policy.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

const DirectoryIdentity kPerson{"ann", "corp", {"CORP\\Designers", "Staff"}};

GroupRule rule(std::string group, SettingMap locked, SettingMap recommended) {
  return GroupRule{std::move(group), {}, std::move(locked), std::move(recommended)};
}

TEST(EffectivePolicy, Precedence) {
  using Site = std::map<std::string, SiteSetting>;
  struct Case {
    const char* what;
    Site site;
    MachinePolicy machine;
    PolicyEntry expected;  // for the key "K" below
  } cases[] = {
      {"site lock alone", Site{{"AllowSsh", {"true", true}}}, {}, {"", "site", true, true}},
      {"machine lock beats site lock", Site{{"AllowSsh", {"true", true}}},
       MachinePolicy{.locked = {{"AllowSsh", false}}}, {"", "machine", false, true}},
      {"machine start value does not replace a site lock", Site{{"AllowSsh", {"true", true}}},
       MachinePolicy{.recommended = {{"AllowSsh", false}}}, {"", "site", true, true}},
      {"machine start value replaces a site start value", Site{{"AllowSsh", {"true", false}}},
       MachinePolicy{.recommended = {{"AllowSsh", false}}}, {"", "machine", false, false}},
      {"machine lock, group start value: the lock stays", {},
       MachinePolicy{.group_rules = {rule("designers", {}, {{"AllowSsh", true}})},
                     .locked = {{"AllowSsh", false}}},
       {"", "machine", false, true}},
      {"group lock beats machine lock", {},
       MachinePolicy{.group_rules = {rule("designers", {{"AllowSsh", false}}, {})},
                     .locked = {{"AllowSsh", true}}},
       {"designers", "group", false, true}},
      {"off wins among group starting values, with its group", {},
       MachinePolicy{.group_rules = {rule("staff", {}, {{"AllowSsh", true}}),
                                     rule("designers", {}, {{"AllowSsh", false}})}},
       {"designers", "group", false, false}},
      {"equal values keep the first rule's group", {},
       MachinePolicy{.group_rules = {rule("staff", {}, {{"AllowSsh", false}}),
                                     rule("designers", {}, {{"AllowSsh", false}})}},
       {"staff", "group", false, false}},
      {"a later lock drops an earlier rule's starting value", {},
       MachinePolicy{.group_rules = {rule("staff", {}, {{"AllowSsh", false}}),
                                     rule("designers", {{"AllowSsh", true}}, {})}},
       {"designers", "group", true, true}},
      {"rules of other groups do not apply", Site{{"AllowSsh", {"false", false}}},
       MachinePolicy{.group_rules = {rule("OTHER\\Designers", {{"AllowSsh", true}}, {})}},
       {"", "site", false, false}},
      {"a site value that is no flag is skipped", Site{{"AllowSsh", {"perhaps", true}}},
       MachinePolicy{.recommended = {{"AllowSsh", true}}}, {"", "machine", true, false}},
  };
  for (const auto& c : cases) {
    EffectivePolicy policy = build_effective_policy(&c.site, c.machine, kPerson);
    ASSERT_TRUE(policy.contains("AllowSsh")) << c.what;
    EXPECT_EQ(policy.at("AllowSsh"), c.expected) << c.what;
  }
  std::map<std::string, SiteSetting> foreign{{"NotASetting", {"true", true}}};
  EXPECT_TRUE(build_effective_policy(&foreign, {}, kPerson).empty());
  EXPECT_TRUE(build_effective_policy(nullptr, {}, kPerson).empty());
}

TEST(EffectivePolicy, AllowsUnlessLockedOff) {
  EffectivePolicy policy{{"AllowSsh", {"", "machine", false, true}},
                         {"AllowFolders", {"", "machine", false, false}},
                         {"ShowUpdateNotices", {"", "site", true, true}}};
  EXPECT_FALSE(policy_allows(policy, "AllowSsh"));
  EXPECT_TRUE(policy_allows(policy, "AllowFolders"));
  EXPECT_TRUE(policy_allows(policy, "ShowUpdateNotices"));
  EXPECT_TRUE(policy_allows(policy, "AllowFileTransfers"));
  EXPECT_TRUE(policy_allows(policy, "allowssh"));
}

TEST(EffectivePolicy, StartingValuesApplyOnceAndAgainWhenTheyChange) {
  Config config;
  SettingMap applied;
  EffectivePolicy off{{"ShareLocalInput", {"", "machine", false, false}}};
  EffectivePolicy on{{"ShareLocalInput", {"", "machine", true, false}}};

  EXPECT_TRUE(apply_policy(config, off, applied));
  EXPECT_FALSE(config.ShareLocalInput);
  EXPECT_EQ(applied, (SettingMap{{"ShareLocalInput", false}}));

  config.ShareLocalInput = true;  // the user turns it on again
  EXPECT_FALSE(apply_policy(config, off, applied));
  EXPECT_TRUE(config.ShareLocalInput);

  EXPECT_FALSE(apply_policy(config, on, applied));  // already on: nothing changes
  EXPECT_EQ(applied, (SettingMap{{"ShareLocalInput", true}}));
  EXPECT_TRUE(apply_policy(config, off, applied));  // changed back: applied again
  EXPECT_FALSE(config.ShareLocalInput);

  // Gone from the policy: forgotten, so it applies again when it comes back.
  EXPECT_FALSE(apply_policy(config, {}, applied));
  EXPECT_TRUE(applied.empty());
  config.ShareLocalInput = true;
  EXPECT_TRUE(apply_policy(config, off, applied));
  EXPECT_FALSE(config.ShareLocalInput);
}

TEST(EffectivePolicy, LocksForceEveryTimeAndPolicyOnlySettingsNeverReachTheFile) {
  Config config;
  SettingMap applied;
  EffectivePolicy policy{{"EnableSmartClipboard", {"", "machine", false, true}},
                         {"AllowSsh", {"", "machine", false, false}},
                         {"AllowFolders", {"", "machine", false, true}}};
  EXPECT_TRUE(apply_policy(config, policy, applied));
  EXPECT_FALSE(config.EnableSmartClipboard);
  EXPECT_TRUE(applied.empty());  // locks and policy-only settings are not remembered
  config.EnableSmartClipboard = true;
  EXPECT_TRUE(apply_policy(config, policy, applied));
  EXPECT_FALSE(config.EnableSmartClipboard);
  EXPECT_FALSE(apply_policy(config, policy, applied));
  EXPECT_EQ(json_to_text(policy_defaults_json({{"B", true}, {"A", false}})),
            R"({"A":false,"B":true})");
}

}  // namespace
}  // namespace veldrune
