// Directory names, the person key of desks, and the texts the directory domain is read from.
#include "core/policy/directory.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace veldrune {
namespace {

TEST(DirectoryName, SplitsDomainsInFrontAndBehind) {
  struct Case {
    const char* text;
    DirectoryName name;
  } cases[] = {
      {"CORP\\Designers", {"designers", "corp"}},
      {"corp.example.com\\Ann", {"ann", "corp"}},
      {" Ann@Corp.Example.COM ", {"ann", "corp"}},
      {"ann@", {"ann", ""}},
      {"a\\b@c.d", {"b@c.d", "a"}},  // the backslash wins
      {"Designers", {"designers", ""}},
      {"ÄRGER@X", {"ärger", "x"}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_directory_name(c.text), c.name) << c.text;
  EXPECT_EQ(domain_first_label(" Corp.Example.com "), "corp");
  EXPECT_EQ(domain_first_label("corp"), "corp");
  EXPECT_EQ(domain_first_label(""), "");
}

TEST(DirectoryName, GroupNamesMatch) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"Designers", "designers", true},
      {"Designers", "CORP\\designers", true},           // a plain name matches any domain
      {"designers@corp.example", "CORP\\Designers", true},
      {"CORP\\Designers", "OTHER\\Designers", false},   // two domains must agree
      {"Designers", "Developers", false},
      {"S-1-5-21-1", "s-1-5-21-1", true},
      {"S-1-5-21-1", "S-1-5-21-2", false},
      {"S-1-5-21-1", "CORP\\S-1-5-21-1", false},        // an identifier is compared whole
      {"s-1-", "S-1-", true},                           // too short: compared as names
      {"", "Designers", false},
      {"   ", "   ", false},
      {" Designers ", "designers", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group_names_match(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(group_names_match(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(looks_like_sid("S-1-5"));
  EXPECT_FALSE(looks_like_sid("S-1-"));
  EXPECT_FALSE(looks_like_sid("S-2-5-1"));
}

TEST(DirectoryName, PersonKeyNeedsDesksByUserAUserAndADomain) {
  MachinePolicy by_user;
  by_user.desks_by_user = true;
  EXPECT_EQ(desk_person_key(by_user, {"Ann", "Corp.Example.com", {}}), "ann@corp");
  EXPECT_EQ(desk_person_key(by_user, {"CORP\\Ann", "corp.example.com", {}}), "ann@corp");
  EXPECT_EQ(desk_person_key(by_user, {"ann@other.example", "corp.example", {}}), "ann@corp");
  EXPECT_EQ(desk_person_key(by_user, {"ann", "", {}}), "");
  EXPECT_EQ(desk_person_key(by_user, {"", "corp", {}}), "");
  EXPECT_EQ(desk_person_key(MachinePolicy{}, {"ann", "corp", {}}), "");
}

TEST(DirectoryName, ApplyingRulesInRuleOrder) {
  MachinePolicy policy;
  policy.group_rules = {{"Sales", {}, {}, {}}, {"CORP\\Designers", {}, {}, {}},
                        {"OTHER\\Designers", {}, {}, {}}, {"", {}, {}, {}}};
  DirectoryIdentity person{"ann", "corp", {"designers@corp.example", "Staff"}};
  auto rules = applying_group_rules(policy, person);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]->group, "CORP\\Designers");
}

TEST(TestDirectory, ReadsTheObjectAndTheListedGroups) {
  auto value = parse_json(R"({"user": "ann", "domain": "corp", "groups": ["A", 3, "B", "A"]})");
  ASSERT_TRUE(value);
  DirectoryIdentity identity = read_test_directory(*value);
  EXPECT_EQ(identity, (DirectoryIdentity{"ann", "corp", {"A", "B"}}));
  add_listed_groups(identity, " Cloud One ,, ,Cloud Two");
  EXPECT_EQ(identity.groups, (std::vector<std::string>{"A", "B", "Cloud One", "Cloud Two"}));

  auto wrong = parse_json(R"({"user": 5, "domain": ["corp"], "groups": "A"})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(read_test_directory(*wrong), DirectoryIdentity{});
  EXPECT_EQ(read_test_directory(nlohmann::json::array()), DirectoryIdentity{});
}

TEST(DirectoryDomain, FromTheUserNameRealmListSssdAndPasswd) {
  EXPECT_EQ(domain_of_user_name("ann@corp.example"), "corp.example");
  EXPECT_EQ(domain_of_user_name("CORP\\ann"), "CORP");
  EXPECT_EQ(domain_of_user_name("ann"), "");

  EXPECT_EQ(domain_from_realm_list("corp.example.com\n  type: kerberos\n  realm-name: CORP.EXAMPLE.COM\n"
                                   "  domain-name: corp.example.com\n  configured: kerberos-member\n"
                                   "other.example\n  domain-name: other.example\n"),
            "corp.example.com");
  EXPECT_EQ(domain_from_realm_list("lab.example\n  type: kerberos\n"), "lab.example");
  EXPECT_EQ(domain_from_realm_list(""), "");

  EXPECT_EQ(domain_from_sssd_conf("[sssd]\ndomains = corp.example\n\n[domain/corp.example]\n"
                                  "id_provider = ad\nad_domain = ad.corp.example\n"),
            "ad.corp.example");
  EXPECT_EQ(domain_from_sssd_conf("[domain/lab.example]\n# ad_domain = x\nid_provider = ldap\n"
                                  "[domain/second]\nad_domain = no\n"),
            "lab.example");
  EXPECT_EQ(domain_from_sssd_conf("[domain/x]\nkrb5_realm = X.EXAMPLE\n"), "X.EXAMPLE");
  EXPECT_EQ(domain_from_sssd_conf("[sssd]\nservices = nss\n"), "");

  std::string passwd = "root:x:0:0:root:/root:/bin/bash\nann:x:1000:1000::/home/ann:/bin/sh\n";
  EXPECT_TRUE(passwd_lists_user(passwd, "ann"));
  EXPECT_FALSE(passwd_lists_user(passwd, "an"));
  EXPECT_FALSE(passwd_lists_user(passwd, "bob@corp.example"));
  EXPECT_FALSE(passwd_lists_user(passwd, ""));
}

}  // namespace
}  // namespace veldrune
