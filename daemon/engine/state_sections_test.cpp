#include "daemon/engine/state_sections.hpp"

#include <gtest/gtest.h>

#include "core/peers/identity.hpp"
#include "core/testing/temp_dir.hpp"

namespace veldrune {
namespace {

using testing::ScopedEnv;

constexpr Ticks kSectionsNow = kUnixEpochTicks + 1'700'000'000LL * kTicksPerSecond;

StatePeer section_peer(std::string id, std::string name) {
  StatePeer p;
  p.node_id = std::move(id);
  p.machine_name = std::move(name);
  p.last_seen = kSectionsNow;
  return p;
}

std::vector<std::string> ids_of(const std::vector<StatePeer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.node_id);
  return out;
}

std::string text_of(const J& value) { return json_to_text(value); }

TEST(DiscoveredComputers, SameMonitorFirstThenByNameOnce) {
  StatePeerTables tables;
  tables.same_monitor = {section_peer("z", "Zulu")};
  StatePeer twin = section_peer("Z", "Zulu other table");
  twin.address = "10.0.0.9";
  tables.other = {section_peer("g", "Gamma"), section_peer("u", "a_b"),   twin,
                  section_peer("b", "beta"),  section_peer("a", "Alpha"), section_peer("x", "ab")};
  auto found = discovered_computers(tables);
  EXPECT_EQ(ids_of(found.sorted), (std::vector<std::string>{"z", "x", "a", "u", "b", "g"}));
  EXPECT_EQ(found.sorted[0].machine_name, "Zulu");  // the same-monitor record wins
  EXPECT_EQ(found.same_monitor_ids, (std::vector<std::string>{"z"}));
}

TEST(Computers, OnlineElementsAndRelationTexts) {
  const std::string key = "KEY-A";
  struct Case {
    const char* name;
    std::optional<StateTrustEntry> trust;
    std::optional<std::string> note;
    bool same_monitor;
    std::uint8_t relation;
    bool override_blank;
    const char* text;
    const char* relation_name;
  };
  StateTrustEntry other_key{"n", "m", "KEY-B", true, true, std::nullopt, std::nullopt};
  StateTrustEntry failed{"N", "m", key, false, false, std::nullopt, kSectionsNow};
  StateTrustEntry proven_after_fail{"n", "m", key, true, false, kSectionsNow, kSectionsNow};
  StateTrustEntry tools{"n", "m", "", true, false, std::nullopt, std::nullopt};
  const Case cases[] = {
      {"key conflict beats a note", other_key, "Checking", true, 3, true,
       "Identity changed. Forget it to trust it again.", "SameMonitorApproved"},
      {"note", std::nullopt, "Checking the monitor", true, 2, true, "Checking the monitor",
       "SameMonitorProven"},
      {"by serial", std::nullopt, std::nullopt, true, 1, true, "On this monitor",
       "SameMonitorBySerial"},
      {"approved by hand", std::nullopt, std::nullopt, true, 3, true,
       "On this monitor (set by you)", "SameMonitorApproved"},
      {"group id", std::nullopt, std::nullopt, true, 3, false, "On this monitor (group ID)",
       "SameMonitorApproved"},
      {"other table hides relation", std::nullopt, std::nullopt, false, 3, true, "Nothing shared",
       "Other"},
      {"failed check", failed, std::nullopt, false, 0, true, "Failed the monitor check", "Other"},
      {"tools", proven_after_fail, std::nullopt, false, 0, true, "Folders and SSH allowed",
       "Other"},
      {"tools, empty trusted key", tools, std::nullopt, false, 0, true, "Folders and SSH allowed",
       "Other"},
  };
  for (const auto& c : cases) {
    StatePeer p = section_peer("n", "Mac");
    p.node_key = key;
    p.relation = c.relation;
    p.ver = "1.7.9";
    p.identity_changed = true;  // matters only beside a trusted key that differs
    std::vector<StateTrustEntry> trust;
    if (c.trust) trust.push_back(*c.trust);
    std::vector<MonitorCheckNote> notes;
    if (c.note) notes.push_back({"N", *c.note});
    std::vector<std::string> same;
    if (c.same_monitor) same.push_back("N");
    J list = peer_list_json({p}, same, trust, notes, c.override_blank, "1.7.10");
    ASSERT_EQ(list.items().size(), 1u) << c.name;
    const J& e = list.items()[0];
    EXPECT_EQ(e.find("relation_text")->text(), c.text) << c.name;
    EXPECT_EQ(e.find("relation")->text(), c.relation_name) << c.name;
    EXPECT_EQ(e.find("identity")->text(), key_fingerprint(key));
    EXPECT_TRUE(e.find("outdated")->as_bool());
  }
}

TEST(Computers, FlagsFromTheTrustEntry) {
  StatePeer p = section_peer("n", "Mac");
  p.node_key = "KEY";
  p.ver = "2.0";
  p.known_key = true;
  p.identity_changed = true;
  StateTrustEntry entry{"N", "Mac", "OTHER", true, true, std::nullopt, kSectionsNow};
  J list = peer_list_json({p}, {}, {entry}, {}, true, "1.7.10");
  EXPECT_EQ(text_of(list.items()[0]),
            R"({"node_id":"n","machine_name":"Mac","os":"","address":"","same_monitor":false,)"
            R"("relation":"Other","desk":"","relation_text":"Identity changed. Forget it to )"
            R"(trust it again.","identity":")" +
                key_fingerprint("KEY") +
                R"(","allow_tools":true,"approved_same_monitor":true,"tools":true,)"
                R"("key_conflict":true,"online":true,"ver":"2.0","outdated":false,)"
                R"("check_again":true})");
}

TEST(Computers, AnotherKeyNotYetProvenShowsAsAStranger) {
  StatePeer p = section_peer("n", "Mac");
  p.node_key = "KEY";
  StateTrustEntry entry{"N", "Mac", "OTHER", true, true, std::nullopt, kSectionsNow};
  J list = peer_list_json({p}, {"n"}, {entry}, {}, true, "1.7.10");
  const J& e = list.items()[0];
  EXPECT_EQ(e.find("relation_text")->text(), "Nothing shared");
  EXPECT_FALSE(e.find("key_conflict")->as_bool());
  EXPECT_FALSE(e.find("allow_tools")->as_bool());
  EXPECT_FALSE(e.find("approved_same_monitor")->as_bool());
  EXPECT_FALSE(e.find("check_again")->as_bool());
}

TEST(Computers, TrustedOnlyComputersComeLast) {
  StateTrustEntry away{"away", "Away Mac", "K", false, true, std::nullopt, kSectionsNow};
  StateTrustEntry here{"HERE", "Here", "", true, false, std::nullopt, std::nullopt};
  J list = peer_list_json({section_peer("here", "Here")}, {}, {away, here}, {}, true, "1.7.10");
  ASSERT_EQ(list.items().size(), 2u);
  EXPECT_EQ(text_of(list.items()[1]),
            R"({"node_id":"away","machine_name":"Away Mac","os":"","address":"",)"
            R"("same_monitor":false,"relation":"Other","desk":"","relation_text":)"
            R"("Not on the network now (uses this monitor).","identity":")" +
                key_fingerprint("K") +
                R"(","allow_tools":false,"approved_same_monitor":true,"tools":true,)"
                R"("key_conflict":false,"online":false,"check_again":false})");
}

TEST(Peers, OnlyKnownKeysWithServicesAndSsh) {
  StatePeer a = section_peer("a", "A");
  a.known_key = true;
  a.services_port = 54324;
  a.ssh = true;
  a.address = "10.0.0.2";
  StatePeer b = section_peer("b", "B");
  EXPECT_EQ(text_of(peers_section(known_key_peers({a, b}))),
            R"([{"node_id":"a","machine_name":"A","address":"10.0.0.2","services":true,)"
            R"("ssh":true}])");
}

TEST(Ssh, DefaultSectionFollowsTheHomeOrTheSnap) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv real("SNAP_REAL_HOME", nullptr);
  {
    ScopedEnv name("SNAP_NAME", nullptr);
    EXPECT_EQ(text_of(ssh_section(std::nullopt)),
              R"({"enabled":false,"problem":null,"needs_setup":false,)"
              R"("key_path":"/home/u/.ssh/veldrune_ed25519",)"
              R"("config_path":"/home/u/.ssh/config","peers":[]})");
  }
  ScopedEnv name("SNAP_NAME", "veldrune");
  ScopedEnv common("SNAP_USER_COMMON", "/snap/common");
  J section = default_ssh_section();
  EXPECT_EQ(section.find("key_path")->text(), "/snap/common/ssh/veldrune_ed25519");
  EXPECT_EQ(section.find("config_path")->text(), "/home/u/.ssh/config");
  EXPECT_EQ(text_of(ssh_section(J::object().f("enabled", true))), R"({"enabled":true})");
}

TEST(Account, SignedOutHidesDetails) {
  AccountView account;
  account.email = "a@example.com";
  account.provider = "google";
  account.message = "Signed out.";
  account.update_emails = true;
  EXPECT_EQ(text_of(account_section(account)),
            R"({"signed_in":false,"email":"","provider":"","busy":"","code_sent_to":"",)"
            R"("message":"Signed out.","update_emails":null,)"
            R"("update_emails_text":"Email me about major updates to Veldrune"})");
  account.has_token = true;
  J in = account_section(account);
  EXPECT_EQ(in.find("email")->text(), "a@example.com");
  EXPECT_TRUE(in.find("update_emails")->as_bool());
  account.update_emails.reset();
  EXPECT_EQ(account_section(account).find("update_emails")->kind(), JKind::null);
}

TEST(Site, NotAdministratorGivesNullAdmin) {
  SiteView site;
  site.office = true;
  site.desk = "d1";
  site.members = {"a", "b"};
  site.pending = {{"c", "Cee"}};
  EXPECT_EQ(text_of(site_section(site, {"me", "Me", "linux"}, {}, kSectionsNow)),
            R"({"office":true,"desk":"d1","members":["a","b"],)"
            R"("pending":[{"node_id":"c","machine_name":"Cee"}],"locked":false,"admin":null,)"
            R"("admin_change":null})");
  // A first administrator's policy is shown, setting by setting, before the user approves it.
  site.admin_change =
      AdminChangeView{"x-1", "Ex", "AAAA-BBBB-CCCC-DDDD", true,
                      SitePolicyView{true, {}, {{"EnableSmartClipboard", {"false", true}}}}};
  J section = site_section(site, {"me", "Me", "linux"}, {}, kSectionsNow);
  const J& change = *section.find("admin_change");
  EXPECT_EQ(text_of(*change.find("node_id")), R"("x-1")");
  EXPECT_EQ(text_of(*change.find("identity")), R"("AAAA-BBBB-CCCC-DDDD")");
  EXPECT_TRUE(change.find("first")->as_bool());
  EXPECT_TRUE(change.find("locked")->as_bool());
  std::vector<std::string> set;
  for (const J& row : change.find("settings")->items()) {
    if (text_of(*row.find("mode")) != R"("none")") set.push_back(text_of(row));
  }
  EXPECT_EQ(set, std::vector<std::string>{R"({"key":"EnableSmartClipboard","label":"Clipboard",)"
                                          R"("mode":"locked","value":false})"});
}

TEST(Site, AdminWithoutPolicyListsEverySettingUnset) {
  SiteView site;
  site.is_admin = true;
  J section = site_section(site, {"me", "Me", "linux"}, {}, kSectionsNow);
  const J& admin = *section.find("admin");
  EXPECT_FALSE(admin.find("locked")->as_bool());
  ASSERT_EQ(admin.find("settings")->items().size(), 11u);
  for (const J& setting : admin.find("settings")->items()) {
    EXPECT_EQ(setting.find("mode")->text(), "none");
    EXPECT_TRUE(setting.find("value")->as_bool());
  }
  EXPECT_EQ(admin.find("settings")->items()[10].find("label")->text(), "Update notices");
  EXPECT_EQ(text_of(*admin.find("desks")),
            R"([{"id":"me","name":"Me","members":[{"node_id":"me","machine_name":"Me",)"
            R"("os":"linux","this":true}],"waiting":[]}])");
}

TEST(Site, AdminGroupsDesksAndWaitingComputers) {
  SiteView site;
  site.is_admin = true;
  site.desk = "Front";
  site.locked = true;
  site.desk_computer_list = {"p2", "p1", "p2"};
  SitePolicyView policy;
  policy.names = {{"front", "Front desk"}};
  policy.settings = {{"AllowSsh", {"false", true}},
                     {"AllowFolders", {"true", false}},
                     {"SignInScreen", {"no", false}}};
  site.policy = policy;
  StatePeer p1 = section_peer("P1", "One");
  p1.desk = "FRONT";
  p1.os = "macos";
  StatePeer p2 = section_peer("p2", "Two");
  p2.desk_wait = "me,,zz";
  StatePeer stale = section_peer("old", "Old");
  stale.last_seen = kSectionsNow - 100'000'001;  // just over 10 s: no longer a candidate
  J section = site_section(site, {"me", "Me", "linux"}, {p1, p2, stale}, kSectionsNow);
  const J& admin = *section.find("admin");
  EXPECT_FALSE(admin.find("locked")->as_bool());
  EXPECT_EQ(text_of(*admin.find("desks")),
            R"([{"id":"front","name":"Front desk","members":[)"
            R"({"node_id":"me","machine_name":"Me","os":"linux","this":true},)"
            R"({"node_id":"P1","machine_name":"One","os":"macos","this":false}],"waiting":[)"
            R"({"node_id":"p1","machine_name":"One","at":"me"},)"
            R"({"node_id":"p2","machine_name":"Two","at":"me"}]},)"
            R"({"id":"p2","name":"Two","members":[{"node_id":"p2","machine_name":"Two","os":"",)"
            R"("this":false}],"waiting":[{"node_id":"me","machine_name":"Me","at":"p2"},)"
            R"({"node_id":"zz","machine_name":"zz","at":"p2"}]}])");
  const auto& settings = admin.find("settings")->items();
  EXPECT_EQ(text_of(settings[2]),
            R"({"key":"AllowFolders","label":"Shared folders","mode":"default","value":true})");
  EXPECT_EQ(text_of(settings[3]),
            R"({"key":"AllowSsh","label":"SSH","mode":"locked","value":false})");
  EXPECT_FALSE(settings[7].find("value")->as_bool());  // "no" is not "true"
}

TEST(SettingsPolicy, SortedEntriesAndDirectory) {
  PolicyView policy;
  policy.effective = {{"ZLast", true, false, "machine", std::nullopt},
                      {"AllowSsh", false, true, "group", std::string("staff")}};
  policy.desks_by_user = true;
  policy.directory_user = "alice";
  policy.directory_domain = "corp";
  policy.directory_groups = {"staff", "dev"};
  policy.matched_groups = {"staff"};
  J section = settings_policy_section(policy);
  EXPECT_EQ(text_of(*section.find("settings")),
            R"({"AllowSsh":{"value":false,"locked":true,"source":"group","group":"staff"},)"
            R"("ZLast":{"value":true,"locked":false,"source":"machine"}})");
  EXPECT_EQ(section.find("lockable")->items().size(), 11u);
  EXPECT_EQ(text_of(*section.find("directory")),
            R"({"user":"alice","groups":["staff"],"desks_by_user":false})");
  EXPECT_FALSE(policy_allows(policy, "AllowSsh"));
  EXPECT_TRUE(policy_allows(policy, "ZLast"));
  EXPECT_TRUE(policy_allows(policy, "Unknown"));

  policy.directory_domain.clear();  // no domain: nothing about the directory is shown
  policy.desk_mode_on = true;
  EXPECT_EQ(text_of(*settings_policy_section(policy).find("directory")),
            R"({"user":"","groups":[],"desks_by_user":true})");
}

TEST(Signin, MayTypeFromTheHelperLog) {
  struct Case {
    const char* log;
    std::optional<bool> may_type;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"other line\n", std::nullopt},
      {"x lets this helper post keys and clicks: true (checked)\r\n", true},
      {"lets this helper post keys and clicks:   false\n", false},
      {"lets this helper post keys and clicks: yes\n", false},
      {"lets this helper post keys and clicks:  \r\n", std::nullopt},
      {"a\nlets this helper post keys and clicks: false\n"
       "lets this helper post keys and clicks: true\n",
       false},  // the first matching line counts
      {"lets this helper post keys and clicks:true\r", true},
  };
  for (const auto& c : cases) EXPECT_EQ(may_type_from_log(c.log), c.may_type) << c.log;
}

TEST(Update, AvailableNeedsANewerVersionNoticesAndAMode) {
  struct Case {
    const char* newest;
    const char* mode;
    bool allowed;
    bool available;
  };
  const Case cases[] = {
      {"1.8.0", "tell", true, true},   {"1.8.0", "off", true, false},
      {"1.8.0", "auto", false, false}, {"1.7.10", "tell", true, false},
      {"", "tell", true, false},
  };
  for (const auto& c : cases) {
    J section = update_section("1.7.10", {c.newest, "site", "one_click", c.mode}, c.allowed);
    EXPECT_EQ(section.find("available")->as_bool(), c.available) << c.newest << c.mode;
    EXPECT_TRUE(section.find("settable")->as_bool());
  }
  EXPECT_FALSE(channel_can_self_update("store"));
}

TEST(Setup, StageFollowsDiscoveryAndSetupDone) {
  Config config;
  SetupView setup{true, std::string("missing permission"), std::nullopt};
  EXPECT_EQ(text_of(setup_section(config, setup, {})),
            R"({"done":false,"show":true,"stage":"network-first","others":[],)"
            R"("permission_missing":"missing permission","install_url":""})");
  EXPECT_EQ(setup_section(config, setup, {section_peer("a", "A")}).find("stage")->text(), "join");
  config.SetupDone = true;
  J done = setup_section(config, setup, {section_peer("a", "A"), section_peer("b", "B")});
  EXPECT_EQ(done.find("stage")->text(), "done");
  EXPECT_FALSE(done.find("show")->as_bool());
  EXPECT_EQ(text_of(*done.find("others")), R"(["A","B"])");
}

TEST(Sound, ChoicesAreThisComputerAndLiveSinks) {
  Config config;
  config.NodeId = "me";
  config.MachineName = "Me";
  StatePeer live = section_peer("l", "Live");
  live.audio_sink = true;
  live.last_seen = kSectionsNow - 30'000'000;  // exactly 3 s still counts
  StatePeer old = section_peer("o", "Old");
  old.audio_sink = true;
  old.last_seen = kSectionsNow - 30'000'001;
  StatePeer silent = section_peer("s", "Silent");
  EXPECT_EQ(text_of(*sound_section(config, {live, old, silent}, kSectionsNow).find("choices")),
            R"([{"node_id":"me","machine_name":"Me","this":true},)"
            R"({"node_id":"l","machine_name":"Live","this":false}])");
}

}  // namespace
}  // namespace veldrune
