// Desks on one engine with scripted discovery tables: site administration, desk mode held to
// the pinned administrator, computers waiting to join, and membership by person key.
#include "daemon/engine/offices/desks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/files.hpp"
#include "core/peers/identity.hpp"
#include "core/peers/trust.hpp"
#include "core/testing/log_lines.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/features.hpp"
#include "daemon/engine/input/layout_offers.hpp"
#include "daemon/engine/input/screen_commands.hpp"
#include "daemon/engine/offices/rollout.hpp"
#include "daemon/engine/state.hpp"
#include "daemon/engine/testing/test_engine.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

CommandArgs args_of(std::optional<std::string> id, std::optional<std::string> label = std::nullopt,
                    std::optional<std::string> monitor = std::nullopt) {
  CommandArgs args;
  args.id = std::move(id);
  args.label = std::move(label);
  args.monitor = std::move(monitor);
  return args;
}

TEST(SiteSettingEdit, MessagesAndEntries) {
  struct Case {
    const char* key;
    std::optional<std::string> value;
    std::optional<std::string> mode;
    const char* message;
    std::optional<SiteSetting> entry;  // the key's entry afterwards; none: removed
  } cases[] = {
      {"SignInScreen", "Yes", "default", "Sign-in screen: on on every computer to start with.",
       SiteSetting{"true", false}},
      {"AllowSsh", " TRUE ", "locked", "SSH: on on every computer, locked.",
       SiteSetting{"true", true}},
      {"EnableSmartClipboard", "0", "locked", "Clipboard: off on every computer, locked.",
       SiteSetting{"false", true}},
      {"ShowUpdateNotices", std::nullopt, "default",
       "Update notices: off on every computer to start with.", SiteSetting{"false", false}},
      {"SignInScreen", "Yes", "none", "Sign-in screen: each computer decides.", std::nullopt},
      {"SignInScreen", "true", std::nullopt, "Sign-in screen: each computer decides.",
       std::nullopt},
      {"SignInScreen", "true", "Locked", "Sign-in screen: each computer decides.", std::nullopt},
  };
  for (const auto& c : cases) {
    SitePolicy policy;
    policy.settings["SignInScreen"] = {"true", true};
    policy.settings["HideInactivePointer"] = {"false", false};
    auto message = apply_site_setting(policy, args_of(c.key, c.value, c.mode));
    ASSERT_TRUE(message.has_value()) << c.message;
    EXPECT_EQ(*message, c.message);
    auto it = policy.settings.find(c.key);
    if (c.entry) {
      ASSERT_NE(it, policy.settings.end()) << c.message;
      EXPECT_EQ(it->second, *c.entry) << c.message;
    } else {
      EXPECT_EQ(it, policy.settings.end()) << c.message;
    }
    EXPECT_TRUE(policy.settings.contains("HideInactivePointer")) << "other entries stay";
  }
  for (const char* key : {"signinscreen", "", "NodeHotkeys", " SignInScreen"}) {
    SitePolicy policy;
    auto refused = apply_site_setting(policy, args_of(key, "true", "locked"));
    ASSERT_FALSE(refused.has_value()) << key;
    EXPECT_EQ(refused.error(), "That isn't a setting the administrator can set.");
    EXPECT_TRUE(policy.settings.empty());
  }
}

TEST(SiteVersion, StepsPastTheClockAndTheOldVersion) {
  EXPECT_EQ(next_site_version(5, 100), 100);
  EXPECT_EQ(next_site_version(100, 100), 101);
  EXPECT_EQ(next_site_version(500, 100), 501);
  EXPECT_EQ(next_site_version(std::numeric_limits<std::int64_t>::max(), 100),
            std::numeric_limits<std::int64_t>::max());
}

IpAddress desk_ip(const char* text) { return *IpAddress::parse(text); }

PeerInfo desks_peer(const std::string& id, const std::string& key,
                    const std::string& monitor = "") {
  PeerInfo p;
  p.node_id = id;
  p.machine_name = "Desk " + id;
  p.node_key = key;
  p.monitor_group_key = monitor;
  return p;
}

class DeskEngineTest : public ::testing::Test {
 protected:
  DeskEngineTest() { engine = make_engine(); }

  std::shared_ptr<Engine> make_engine() {
    EngineParts parts =
        testing::test_engine_parts(dir.path(), [this] { return utc_now_ticks() - lag; });
    parts.config->value.DetectedMonitorFingerprint = "mon-1";
    parts.identity = identity;
    testing::add_quiet_discovery(parts);
    return std::make_shared<Engine>(std::move(parts));
  }

  void add(PeerInfo record, bool table_a = false, Ticks heard_ago = 0) {
    lag = heard_ago;
    auto& table = table_a ? engine->peer_tables.a : engine->peer_tables.b;
    table->upsert_peer(std::move(record), {desk_ip("10.0.0.9"), 54321});
    lag = 0;
  }

  // A site policy signed by another computer, stored here as the one this computer follows.
  SitePolicy follow(const std::string& holder, bool locked,
                    std::map<std::string, std::string> members = {}) {
    SitePolicy policy;
    policy.holder_id = holder;
    policy.ver = 5;
    policy.locked = locked;
    policy.members = std::move(members);
    policy = sign_site_policy(policy, *admin_identity);
    store_site_policy(*engine, policy);
    return policy;
  }

  FeatureOutcome word(const std::string& name, const CommandArgs& args) {
    return run_feature_word(*engine, name, args);
  }

  void trust(const std::string& id, const std::string& key, bool tools, bool monitor) {
    set_trust(*engine->trust, id, "Desk " + id, key, tools, monitor);
  }

  TempDir dir;
  std::atomic<Ticks> lag{0};
  std::shared_ptr<const Identity> identity = generate_identity();
  std::shared_ptr<const Identity> admin_identity = generate_identity();
  std::shared_ptr<Engine> engine;
};

TEST_F(DeskEngineTest, AComputerWithoutAPolicyBecomesTheAdministrator) {
  EXPECT_FALSE(is_desk_administrator(*engine));
  EXPECT_FALSE(desk_mode_on(*engine));
  auto locked = word("site_set", args_of(std::nullopt, std::nullopt, "true"));
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(*locked, "Desks are locked: you decide which computers join one.");
  EXPECT_TRUE(is_desk_administrator(*engine));
  EXPECT_TRUE(desk_mode_on(*engine));

  auto first = site_policy(*engine);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->holder_id, "me");
  EXPECT_EQ(first->holder_key, public_key_text(*identity));
  EXPECT_TRUE(check_site_policy(*first));

  EXPECT_EQ(*word("site_name", args_of("Front-Desk", "  Front\ndesk  ")),
            "Desks are locked: you decide which computers join one.");
  EXPECT_EQ(*word("site_setting", args_of("AllowSsh", "no", "locked")),
            "SSH: off on every computer, locked.");
  auto named = site_policy(*engine);
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->locked);  // a name change keeps the lock
  EXPECT_EQ(named->names.at("front-desk"), "Front\ndesk");
  EXPECT_GT(named->ver, first->ver);
  EXPECT_TRUE(check_site_policy(*named));
  EXPECT_TRUE(check_site_settings(*named));

  ASSERT_TRUE(word("site_name", args_of("front-desk", "   ")));
  EXPECT_FALSE(site_policy(*engine)->names.contains("front-desk"));

  // The file holds it: a new engine on the same folders follows it as its own.
  engine = make_engine();
  auto reread = site_policy(*engine);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->settings.at("AllowSsh"), (SiteSetting{"false", true}));
  EXPECT_TRUE(is_desk_administrator(*engine));
}

TEST_F(DeskEngineTest, ATamperedPolicyFileIsNoPolicy) {
  ASSERT_TRUE(word("site_setting", args_of("AllowSsh", "no", "locked")));
  std::string text = *read_file(site_policy_path(engine->paths.data_dir));
  std::string changed = text;
  changed.replace(changed.find("\"locked\": false"), 15, "\"locked\": true ");
  std::ofstream(site_policy_path(engine->paths.data_dir)) << changed;
  engine = make_engine();
  EXPECT_FALSE(site_policy(*engine).has_value());
  EXPECT_FALSE(is_desk_administrator(*engine));
}

TEST_F(DeskEngineTest, OnlyTheAdministratorChangesTheSite) {
  follow("adm-1", false);
  for (const auto& [name, args] : std::vector<std::pair<std::string, CommandArgs>>{
           {"site_set", args_of(std::nullopt, std::nullopt, "true")},
           {"site_name", args_of("d", "Desk")},
           {"site_setting", args_of("AllowSsh", "true", "locked")},
           {"site_admit", args_of("adm-1", "x")},
           {"site_remove", args_of("adm-1")}}) {
    auto refused = word(name, args);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), kOnlyAdministrator) << name;
  }
  EXPECT_EQ(site_policy(*engine)->holder_id, "adm-1");
}

TEST_F(DeskEngineTest, DeskModeFollowsOnlyThePinnedAdministrator) {
  follow("adm-1", false);
  const std::string key = public_key_text(*admin_identity);
  EXPECT_FALSE(desk_mode_on(*engine)) << "nobody announces the site";

  PeerInfo impostor = desks_peer("aaa", public_key_text(*generate_identity()));
  impostor.site_ver = 99;
  add(impostor);
  EXPECT_FALSE(desk_mode_on(*engine)) << "a heartbeat of anybody else turns nothing on";
  EXPECT_EQ(find_desk_administrator(*engine)->node_id, "aaa");

  PeerInfo stale = desks_peer("ADM-1", key);
  stale.site_ver = 5;
  add(stale, false, 110'000'000);
  EXPECT_FALSE(desk_mode_on(*engine)) << "heard 11 s ago";

  PeerInfo admin = desks_peer("adm-1", key);
  admin.site_ver = 5;
  add(admin);
  EXPECT_TRUE(desk_mode_on(*engine));
  EXPECT_EQ(find_desk_administrator(*engine)->node_id, "adm-1") << "the pinned one first";
  EXPECT_EQ(pinned_administrator_key(*engine, "ADM-1"), key);
  EXPECT_EQ(pinned_administrator_key(*engine, "aaa"), "");
}

TEST_F(DeskEngineTest, WaitingComputersJoinOnlyAsTheAdministratorSays) {
  follow("adm-1", true);
  PeerInfo admin = desks_peer("adm-1", public_key_text(*admin_identity));
  admin.site_ver = 5;
  add(admin);
  engine->maintenance.desk_mode = true;
  add(desks_peer("w2", "KW2", "mon-1"));
  add(desks_peer("w1", "KW1", "mon-1"));
  add(desks_peer("t1", "KT1", "mon-1"));
  trust("t1", "KT1", false, true);
  add(desks_peer("other", "KO", "mon-2"));
  ASSERT_TRUE(desks_locked(*engine));

  std::vector<std::string> waiting;
  for (const auto& p : waiting_desk_computers(*engine)) waiting.push_back(p.node_id);
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting, (std::vector<std::string>{"w1", "w2"}));
  PeerInfo heartbeat;
  fill_own_announcement(*engine, heartbeat);
  EXPECT_EQ(heartbeat.desk_wait, "w1,w2");
  EXPECT_EQ(heartbeat.site_ver, 0u);
  EXPECT_EQ(heartbeat.dir_user, "");

  auto refused = word("desk_approve", args_of("w1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Your administrator decides which computers join a desk.");
  EXPECT_FALSE(find_trusted(*engine->trust, "w1"));

  // The administrator admits w1: nothing is written here, and w1 is on this desk once the
  // administrator's signed list names it with the key it announces. It gets no trust entry:
  // no Tools, no monitor set by hand.
  EXPECT_FALSE(admitted_to_desk(*engine, "w1", "KW1"));
  follow("adm-1", true, {{"w1", "KW1"}});
  EXPECT_TRUE(admitted_to_desk(*engine, "W1", "KW1"));
  EXPECT_FALSE(admitted_to_desk(*engine, "w1", "another key"));
  EXPECT_TRUE(on_my_desk(*engine, "w1"));
  const auto verified = verified_desk_members(*engine);
  EXPECT_NE(std::find(verified.begin(), verified.end(), VerifiedDeskMember{"w1", "KW1"}),
            verified.end());
  EXPECT_FALSE(find_trusted(*engine->trust, "w1"));

  EXPECT_EQ(*word("desk_decline", args_of("w2")), "Desk w2 won't be added.");
  EXPECT_TRUE(find_trusted(*engine->trust, "w2")->proof_failed_utc.has_value());
  for (const char* id : {"w1", "w2", "t1", "other", "nobody"}) {
    auto outcome = word("desk_decline", args_of(id));
    ASSERT_FALSE(outcome) << id;
    EXPECT_EQ(outcome.error(), kNotWaiting);
  }
  EXPECT_TRUE(waiting_desk_computers(*engine).empty());
}

// On a locked desk only the administrator brings a computer in, also by way of a screen layout:
// the person may accept a layout offered by a computer already on the desk, not by another.
TEST_F(DeskEngineTest, OnALockedDeskALayoutFromOffTheDeskWaitsForTheAdministrator) {
  follow("adm-1", true);
  PeerInfo admin = desks_peer("adm-1", public_key_text(*admin_identity));
  admin.site_ver = 5;
  add(admin);
  engine->maintenance.desk_mode = true;
  add(desks_peer("near", "KN", "mon-1"), true);  // on this monitor: a desk member
  add(desks_peer("far", "KF", "mon-2"));
  ASSERT_TRUE(desks_locked(*engine));
  const std::string own_key = public_key_text(*identity);

  struct Case {
    const char* sender;
    bool admitted;  // accepted as the administrator's desk_admit does
    std::optional<std::string> refusal;
  } cases[] = {
      {"far", false, "Your administrator decides which computers join a desk."},
      {"far", true, std::nullopt},
      {"near", false, std::nullopt},
  };
  std::int64_t version = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + (c.admitted ? " admitted" : ""));
    Layout offered;
    offered.version = ++version;
    offered.author = c.sender;
    offered.placements["me"] = {0, 0, own_key};
    offered.placements[c.sender] = {520, 0, c.sender == std::string("far") ? "KF" : "KN"};
    engine->layout->pending_offer.set(
        LayoutOffer{offered, c.sender, "Desk " + std::string(c.sender)});
    auto answer = c.admitted ? accept_layout_offer(*engine, true)
                             : run_screen_word(*engine, "layout_accept", "");
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.refusal);
      EXPECT_TRUE(engine->layout->pending_offer.get()) << "the offer still waits";
      EXPECT_NE(engine->layout->current_screen_layout().version, version);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, "Screen layout accepted.");
      EXPECT_EQ(engine->layout->current_screen_layout().version, version);
    }
  }
}

TEST_F(DeskEngineTest, NobodyWaitsOutsideDeskModeOrWithAMonitorGroupSetByHand) {
  add(desks_peer("w1", "KW1", "mon-1"));
  EXPECT_TRUE(waiting_desk_computers(*engine).empty());
  engine->maintenance.desk_mode = true;
  EXPECT_EQ(waiting_desk_computers(*engine).size(), 1u);
  engine->config->value.MonitorGroupOverride = "mon-1";
  EXPECT_TRUE(waiting_desk_computers(*engine).empty());
}

TEST_F(DeskEngineTest, APersonKeyCountsOnlyForTrustedOrAdmittedComputers) {
  engine->policy.machine.desks_by_user = true;
  engine->policy.identity = DirectoryIdentity{"CORP\\Ann", "corp.example", {}};
  EXPECT_EQ(person_key(*engine), "ann@corp");
  PeerInfo mine = desks_peer("pc-2", "K2");
  mine.dir_user = "ann@corp";
  PeerInfo claims = desks_peer("pc-3", "K3");
  claims.dir_user = "ann@corp";
  PeerInfo other = desks_peer("pc-4", "K4");
  other.dir_user = "bob@corp";
  PeerInfo rekeyed = desks_peer("pc-5", "K5-new");
  rekeyed.dir_user = "ann@corp";
  PeerInfo admitted = desks_peer("PC-6", "K6");
  admitted.dir_user = "ANN@corp.example";
  PeerInfo readmitted = desks_peer("pc-7", "K7-new");
  readmitted.dir_user = "ann@corp";
  for (PeerInfo* p : {&mine, &claims, &other, &rekeyed, &admitted, &readmitted}) add(*p);
  follow("adm-1", false, {{"pc-6", "K6"}, {"pc-7", "K7-old"}});
  trust("pc-2", "K2", true, false);
  trust("pc-4", "K4", true, false);
  trust("pc-5", "K5-old", true, false);
  add(desks_peer("pc-1", "K1"), true);  // this monitor's group: a member, not verified

  // pc-3 only claims the person, pc-5 and pc-7 announce another key than the one trusted or
  // admitted; pc-6 was admitted by the administrator with the key it announces.
  EXPECT_EQ(desk_members(*engine), (std::vector<std::string>{"pc-1", "PC-6", "pc-2"}));
  EXPECT_EQ(desk_id(*engine), "me");
  EXPECT_EQ(verified_desk_members(*engine),
            (std::vector<VerifiedDeskMember>{{"PC-6", "K6"}, {"pc-2", "K2"}}));

  engine->maintenance.desk_mode = true;
  EXPECT_TRUE(on_my_desk(*engine, "PC-2"));
  EXPECT_FALSE(on_my_desk(*engine, "pc-3"));
  EXPECT_TRUE(peer_allowed_by_desk(*engine, desks_peer("pc-9", "K9")));  // announces no desk
  PeerInfo elsewhere = desks_peer("pc-9", "K9");
  elsewhere.desk = "pc-0";
  EXPECT_FALSE(peer_allowed_by_desk(*engine, elsewhere));
  PeerInfo heartbeat;
  fill_own_announcement(*engine, heartbeat);
  EXPECT_EQ(heartbeat.dir_user, "ann@corp");
  EXPECT_EQ(heartbeat.desk, "me");
}

// A first administrator is shown with its policy and followed only once the user approves it.
TEST_F(DeskEngineTest, AFirstAdministratorIsShownNotFollowedUntilApproved) {
  SitePolicy offered;
  offered.holder_id = "adm-1";
  offered.ver = 3;
  offered.locked = true;
  offered.settings["EnableSmartClipboard"] = {"false", true};
  offered = sign_site_policy(offered, *admin_identity);
  engine->desks->pending = PendingAdministrator{offered, "Desk adm-1"};
  PeerInfo admin = desks_peer("adm-1", public_key_text(*admin_identity));
  admin.site_ver = 3;
  add(admin);

  SiteView view = site_view(*engine);
  ASSERT_TRUE(view.admin_change);
  EXPECT_TRUE(view.admin_change->first);
  EXPECT_TRUE(view.admin_change->policy.locks_desks);
  EXPECT_EQ(view.admin_change->policy.settings.at("EnableSmartClipboard"),
            (SiteSetting{"false", true}));
  EXPECT_FALSE(site_policy(*engine));
  EXPECT_FALSE(desk_mode_on(*engine));

  auto approved = word("desk_admin_approve", args_of("adm-1"));
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(site_policy(*engine)->holder_key, public_key_text(*admin_identity));
  EXPECT_TRUE(desk_mode_on(*engine));
}

TEST_F(DeskEngineTest, AnotherAdministratorKeyWaitsForTheUser) {
  follow("adm-1", false);
  auto theirs = generate_identity();
  SitePolicy other;
  other.holder_id = "adm-2";
  other.ver = 9;
  other = sign_site_policy(other, *theirs);
  engine->desks->pending = PendingAdministrator{other, "Desk adm-2"};

  SiteView view = site_view(*engine);
  ASSERT_TRUE(view.admin_change);
  EXPECT_EQ(view.admin_change->node_id, "adm-2");
  EXPECT_EQ(view.admin_change->identity, key_fingerprint(public_key_text(*theirs)));

  auto wrong = word("desk_admin_approve", args_of("adm-3"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "That computer isn't asking to be the desk administrator.");
  EXPECT_EQ(site_policy(*engine)->holder_id, "adm-1");

  auto approved = word("desk_admin_approve", args_of("ADM-2"));
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(*approved, "Desk adm-2 is your desk administrator now.");
  EXPECT_EQ(site_policy(*engine)->holder_key, public_key_text(*theirs));
  EXPECT_FALSE(site_view(*engine).admin_change);
}

}  // namespace
}  // namespace veldrune

namespace veldrune {
namespace {

// The first start decides once whether this computer offers the install page to the others,
// and asks for setup while it is not done.
TEST_F(DeskEngineTest, TheFirstStartDecidesOnceWhetherThisComputerOffersTheInstallPage) {
  struct Case {
    bool others;
    bool setup_done;
    bool share;
    const char* line;
  };
  for (const Case c :
       {Case{false, false, true, "[Rollout] First run (first computer on this network)."},
        Case{true, false, false, "[Rollout] First run (other computers found)."},
        Case{false, true, true, "[Rollout] First run (first computer on this network)."}}) {
    SCOPED_TRACE(c.line);
    engine = make_engine();
    std::filesystem::create_directories(engine->config->path.parent_path());
    testing::LogLines lines;
    *engine->log_sink = [&](const std::string& line) { lines.add(line); };
    engine->config->value.SetupDone = c.setup_done;
    if (c.others) add(desks_peer("other", "key-other"));
    first_run_rollout(*engine, std::chrono::milliseconds(0));
    EXPECT_TRUE(engine->config->value.FirstRunDone);
    EXPECT_EQ(engine->config->value.ShareInstallers, c.share);
    EXPECT_EQ(engine->setup_shown.load(), !c.setup_done);
    EXPECT_EQ(lines.count("[Rollout]"), 1u) << lines.text();
    EXPECT_EQ(lines.count(c.line), 1u) << lines.text();
    EXPECT_TRUE(load_config(engine->config->path).FirstRunDone);

    // Later starts neither decide again nor ask for setup.
    engine->setup_shown = false;
    engine->config->value.ShareInstallers = !c.share;
    first_run_rollout(*engine, std::chrono::milliseconds(0));
    EXPECT_EQ(engine->config->value.ShareInstallers, !c.share);
    EXPECT_FALSE(engine->setup_shown.load());
    EXPECT_EQ(lines.count("[Rollout]"), 1u) << lines.text();
  }

  // A stop while it listens leaves the decision to the next start.
  engine = make_engine();
  engine->request_stop(kStopQuit);
  first_run_rollout(*engine, std::chrono::seconds(30));
  EXPECT_FALSE(engine->config->value.FirstRunDone);
  EXPECT_FALSE(engine->config->value.ShareInstallers);
  EXPECT_FALSE(engine->setup_shown.load());
}

}  // namespace
}  // namespace veldrune
