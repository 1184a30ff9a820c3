// The site policy's signed texts byte for byte, signing and checking them, and reading the
// record as another computer hands it out.
#include "core/policy/site_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"

namespace veldrune {
namespace {

SitePolicy sample() {
  SitePolicy policy;
  policy.holder_id = "admin-1a2b3c";
  policy.holder_key = "KEY";
  policy.ver = 5;
  policy.locked = true;
  return policy;
}

TEST(SitePolicyTexts, ByteExact) {
  SitePolicy policy = sample();
  EXPECT_EQ(site_policy_text(policy), "veldrune-site-v1|admin-1a2b3c|KEY|5|true|");
  EXPECT_EQ(site_settings_text(policy), "veldrune-site-settings-v1|admin-1a2b3c|KEY|5|");

  policy.locked = false;
  policy.ver = -2;
  policy.names = {{"pc-b", "Front\ndesk"}, {"a=b\nc", "x=y"}};
  EXPECT_EQ(site_policy_text(policy),
            "veldrune-site-v1|admin-1a2b3c|KEY|-2|false|a b c=x=y\npc-b=Front desk");

  policy.settings = {{"EnableSmartClipboard", {"false", true}},
                     {"AllowSsh", {"tr\nue", false}},
                     {"odd=key", {"", false}}};
  EXPECT_EQ(site_settings_text(policy),
            "veldrune-site-settings-v1|admin-1a2b3c|KEY|-2|AllowSsh=false=tr ue\n"
            "EnableSmartClipboard=true=false\nodd key=false=");

  EXPECT_EQ(site_members_text(policy), "veldrune-site-members-v1|admin-1a2b3c|KEY|-2|");
  policy.members = {{"pc-c", "KC\n"}, {"pc=b", "KB"}};
  EXPECT_EQ(site_members_text(policy),
            "veldrune-site-members-v1|admin-1a2b3c|KEY|-2|pc-c=KC \npc b=KB");
}

TEST(SitePolicySignature, SignVerifyAndTamper) {
  auto identity = generate_identity();
  SitePolicy policy = sample();
  policy.names = {{"pc-b", "Front\ndesk"}};
  SitePolicy signed_policy = sign_site_policy(policy, *identity);
  EXPECT_EQ(signed_policy.holder_key, public_key_text(*identity));
  EXPECT_TRUE(check_site_policy(signed_policy));
  EXPECT_TRUE(signed_policy.settings_sig.empty());
  EXPECT_FALSE(check_site_settings(signed_policy));
  EXPECT_EQ(signed_policy.names.at("pc-b"), "Front\ndesk");  // signed with a space, kept as is

  signed_policy.settings["AllowSsh"] = {"false", true};
  signed_policy.members["pc-c"] = "KC";
  signed_policy = sign_site_policy(signed_policy, *identity);
  ASSERT_TRUE(check_site_policy(signed_policy));
  ASSERT_TRUE(check_site_settings(signed_policy));
  ASSERT_TRUE(check_site_members(signed_policy));

  auto other = generate_identity();
  struct Tamper {
    const char* what;
    std::function<void(SitePolicy&)> change;
    bool policy_holds;
    bool settings_hold;
    bool members_hold;
  } tampers[] = {
      {"version", [](SitePolicy& p) { p.ver += 1; }, false, false, false},
      {"holder", [](SitePolicy& p) { p.holder_id = "impostor"; }, false, false, false},
      {"lock", [](SitePolicy& p) { p.locked = !p.locked; }, false, true, true},
      {"desk name", [](SitePolicy& p) { p.names["pc-b"] = "Back desk"; }, false, true, true},
      {"setting value", [](SitePolicy& p) { p.settings["AllowSsh"].value = "true"; }, true, false,
       true},
      {"setting lock", [](SitePolicy& p) { p.settings["AllowSsh"].locked = false; }, true, false,
       true},
      {"member key", [](SitePolicy& p) { p.members["pc-c"] = "OTHER"; }, true, true, false},
      {"member added", [](SitePolicy& p) { p.members["pc-x"] = "KX"; }, true, true, false},
      {"another key", [&](SitePolicy& p) { p.holder_key = public_key_text(*other); }, false, false,
       false},
      {"no signature", [](SitePolicy& p) { p.sig.clear(); }, false, true, true},
      {"signatures swapped", [](SitePolicy& p) { std::swap(p.sig, p.settings_sig); }, false, false,
       true},
  };
  for (const auto& t : tampers) {
    SitePolicy copy = signed_policy;
    t.change(copy);
    EXPECT_EQ(check_site_policy(copy), t.policy_holds) << t.what;
    EXPECT_EQ(check_site_settings(copy), t.settings_hold) << t.what;
    EXPECT_EQ(check_site_members(copy), t.members_hold) << t.what;
  }
}

TEST(SitePolicyRecord, RoundTripsThroughItsFile) {
  auto identity = generate_identity();
  SitePolicy policy = sample();
  policy.names = {{"pc-b", "Front desk"}};
  policy.settings = {{"AllowSsh", {"false", true}}};
  policy.members = {{"pc-c", "KC"}};
  policy = sign_site_policy(policy, *identity);
  std::string text = json_to_pretty_text(site_policy_json(policy));
  EXPECT_LT(text.find("\"ver\""), text.find("\"holder_id\""));
  EXPECT_LT(text.find("\"sig\""), text.find("\"settings\""));
  EXPECT_LT(text.find("\"settings_sig\""), text.find("\"members\""));
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed);
  auto back = read_site_policy(*parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, policy);
  EXPECT_TRUE(check_site_policy(*back));
  EXPECT_TRUE(check_site_members(*back));

  // A record written without the member list still checks out; it lists nobody.
  auto older = parse_json(text);
  ASSERT_TRUE(older);
  older->erase("members");
  older->erase("members_sig");
  auto without = read_site_policy(*older);
  ASSERT_TRUE(without);
  EXPECT_TRUE(check_site_policy(*without));
  EXPECT_TRUE(check_site_settings(*without));
  EXPECT_TRUE(without->members.empty());
  EXPECT_FALSE(check_site_members(*without));
}

TEST(SitePolicyRecord, ReadsOnlyWhatItMayKeep) {
  struct Case {
    const char* json;
    bool read;
  } cases[] = {
      {R"({"ver": 7})", true},
      {R"({"ver": -7})", true},
      {R"({"ver": "7"})", false},
      {R"({"ver": 7.5})", false},
      {R"({"ver": 9223372036854775808})", false},
      {R"({"holder_id": "a"})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(read_site_policy(*value).has_value(), c.read) << c.json;
  }

  auto odd = parse_json(R"({"ver": 3, "holder_id": 4, "locked": "yes", "sig": null,
    "names": {"a": "A", "b": 5, "c": "C"},
    "settings": {"AllowSsh": {"value": true, "locked": "yes"}, "SignInScreen": 7}})");
  ASSERT_TRUE(odd);
  auto policy = read_site_policy(*odd);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->holder_id, "");
  EXPECT_FALSE(policy->locked);
  EXPECT_EQ(policy->names, (std::map<std::string, std::string>{{"a", "A"}, {"c", "C"}}));
  EXPECT_EQ(policy->settings.at("AllowSsh"), (SiteSetting{"", false}));
  EXPECT_EQ(policy->settings.at("SignInScreen"), (SiteSetting{"", false}));
  EXPECT_FALSE(check_site_policy(*policy));
}

TEST(SitePolicyRecord, CutsLongListsAndTexts) {
  nlohmann::json doc = {{"ver", 1}};
  for (int i = 0; i < 70; ++i) {
    std::string key = (i < 10 ? "k0" : "k") + std::to_string(i);
    doc["settings"][key] = {{"value", std::string(300, 'v')}, {"locked", true}};
  }
  doc["settings"][std::string(70, 'z')] = {{"value", "true"}};
  doc["names"][std::string(200, 'd')] = std::string(100, 'n');
  auto policy = read_site_policy(doc);
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->settings.size(), 64u);  // the first 64 by key order
  EXPECT_TRUE(policy->settings.contains("k63"));
  EXPECT_FALSE(policy->settings.contains("k64"));
  EXPECT_EQ(policy->settings.at("k00").value.size(), 256u);
  ASSERT_EQ(policy->names.size(), 1u);
  EXPECT_EQ(policy->names.begin()->first.size(), 128u);
  EXPECT_EQ(policy->names.begin()->second.size(), 60u);

  // Keys that cut to the same text: the later one stays.
  nlohmann::json same = {
      {"ver", 1},
      {"names", {{std::string(130, 'd') + "1", "first"}, {std::string(130, 'd') + "2", "second"}}}};
  auto cut = read_site_policy(same);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->names.size(), 1u);
  EXPECT_EQ(cut->names.begin()->second, "second");
}

TEST(SitePolicyRecord, DeskNamesAreTrimmedAndCut) {
  EXPECT_EQ(site_desk_name("  Front office  "), "Front office");
  EXPECT_EQ(site_desk_name("   "), "");
  EXPECT_EQ(site_desk_name(std::string(70, 'x')), std::string(60, 'x'));
}

}  // namespace
}  // namespace veldrune
