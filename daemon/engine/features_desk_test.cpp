// The desk and site words of the feature commands: the administrator's desk-wide settings,
// declining a computer that waits to join, and the online-and-trusted rule behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/discovery.hpp"
#include "core/identity.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/trust.hpp"
#include "daemon/command_args.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/features.hpp"
#include "daemon/engine/neighbours.hpp"
#include "daemon/engine/state.hpp"

namespace veldrune {
namespace {

using testing::TempDir;

constexpr Ticks kNow = 638'000'000'000'000'000;

CommandArgs setting_args(std::string key, std::optional<std::string> value,
                         std::optional<std::string> mode) {
  CommandArgs args;
  args.id = std::move(key);
  args.label = std::move(value);
  args.monitor = std::move(mode);
  return args;
}

// A policy this computer ("me") already holds, with the sign-in screen locked on.
SitePolicy held_policy(Ticks version) {
  SitePolicy policy;
  policy.holder_id = "me";
  policy.version = version;
  policy.settings["SignInScreen"] = {"true", true};
  return policy;
}

TEST(SiteSettingEdit, MessagesAndEntries) {
  struct Case {
    const char* key;
    std::optional<std::string> value;
    std::optional<std::string> mode;
    const char* message;
    std::optional<SitePolicySetting> entry;  // the key's entry afterwards; none: removed
  } cases[] = {
      {"SignInScreen", "Yes", "default", "Sign-in screen: on on every computer to start with.",
       SitePolicySetting{"true", false}},
      {"AllowSsh", " TRUE ", "locked", "SSH: on on every computer, locked.",
       SitePolicySetting{"true", true}},
      {"EnableSmartClipboard", "0", "locked", "Clipboard: off on every computer, locked.",
       SitePolicySetting{"false", true}},
      {"AllowFileTransfers", "On", "default",
       "Copying files between computers: on on every computer to start with.",
       SitePolicySetting{"true", false}},
      {"ShowUpdateNotices", std::nullopt, "default",
       "Update notices: off on every computer to start with.", SitePolicySetting{"false", false}},
      {"SignInScreen", "Yes", "none", "Sign-in screen: each computer decides.", std::nullopt},
      {"SignInScreen", "true", std::nullopt, "Sign-in screen: each computer decides.",
       std::nullopt},
      // Modes are exact words.
      {"SignInScreen", "true", "Locked", "Sign-in screen: each computer decides.", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto edit = edit_site_setting(held_policy(1), "me", setting_args(c.key, c.value, c.mode), kNow);
    ASSERT_TRUE(edit.has_value()) << edit.error();
    EXPECT_EQ(edit->message, c.message);
    auto it = edit->policy.settings.find(c.key);
    if (c.entry) {
      ASSERT_NE(it, edit->policy.settings.end());
      EXPECT_EQ(it->second.value, c.entry->value);
      EXPECT_EQ(it->second.locked, c.entry->locked);
    } else {
      EXPECT_EQ(it, edit->policy.settings.end());
    }
    if (std::string(c.key) != "SignInScreen") {
      EXPECT_EQ(edit->policy.settings.count("SignInScreen"), 1u) << "other entries stay";
    }
  }
}

TEST(SiteSettingEdit, RefusesKeysOutsideTheLockableTable) {
  for (const char* key : {"signinscreen", "", "NodeHotkeys", " SignInScreen"}) {
    auto edit = edit_site_setting(held_policy(1), "me", setting_args(key, "true", "locked"), kNow);
    ASSERT_FALSE(edit.has_value()) << key;
    EXPECT_EQ(edit.error(), "That isn't a setting the administrator can set.");
  }
}

TEST(SiteSettingEdit, VersionAndHolder) {
  CommandArgs args = setting_args("AllowSsh", "yes", "locked");
  // The clock is ahead of the old version: the version is the clock.
  EXPECT_EQ(edit_site_setting(held_policy(kNow - 5), "me", args, kNow)->policy.version, kNow);
  // A version from a clock that ran ahead still grows.
  EXPECT_EQ(edit_site_setting(held_policy(kNow + 100), "me", args, kNow)->policy.version,
            kNow + 101);
  EXPECT_EQ(edit_site_setting(held_policy(kNow), "me", args, kNow)->policy.version, kNow + 1);

  // Held by this computer under another spelling of its id: kept.
  auto same = edit_site_setting(held_policy(kNow + 100), "ME", args, kNow);
  EXPECT_EQ(same->policy.holder_id, "me");
  EXPECT_EQ(same->policy.settings.size(), 2u);

  // Held by another computer: a new empty policy held by this one.
  SitePolicy theirs = held_policy(kNow + 100);
  theirs.holder_id = "other";
  theirs.holder_key = "their key";
  auto fresh = edit_site_setting(theirs, "me", args, kNow);
  EXPECT_EQ(fresh->policy.holder_id, "me");
  EXPECT_EQ(fresh->policy.holder_key, "");
  EXPECT_EQ(fresh->policy.version, kNow);
  EXPECT_EQ(fresh->policy.settings.size(), 1u);

  auto none = edit_site_setting(std::nullopt, "me", args, kNow);
  EXPECT_EQ(none->policy.holder_id, "me");
  EXPECT_EQ(none->policy.version, kNow);
}

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

PeerInfo peer(const std::string& id, const std::string& key) {
  PeerInfo p;
  p.node_id = id;
  p.machine_name = "Desk " + id;
  p.node_key = key;
  p.monitor_group_key = "group-1";
  return p;
}

TrustedPeer trusted(const std::string& id, const std::string& key, bool tools, bool monitor) {
  TrustedPeer entry;
  entry.node_id = id;
  entry.machine = "Desk " + id;
  entry.key = key;
  entry.allow_tools = tools;
  entry.same_monitor = monitor;
  return entry;
}

class DeskEngineTest : public ::testing::Test {
 protected:
  DeskEngineTest() {
    EngineParts parts;
    parts.paths.config_dir = dir.path() / "config";
    parts.paths.data_dir = dir.path() / "data";
    parts.config = std::make_shared<SharedConfig>();
    parts.config->value.NodeId = "me";
    parts.config->path = dir.path() / "config" / "config.json";
    parts.identity = identity;
    // The tables stamp records with a clock that a test may set back.
    Clock clock = [this] { return utc_now_ticks() - lag; };
    parts.peer_tables = {PeerTable::create(clock, false), PeerTable::create(clock, false)};
    parts.trust = std::make_shared<TrustStore>(
        dir.path() / "trusted-computers.json",
        std::vector<TrustedPeer>{trusted("t1", "K1", true, false), trusted("m1", "K2", false, true),
                                 trusted("old", "K3", true, false),
                                 trusted("rekeyed", "K4", true, false),
                                 trusted("nothing", "K5", false, false)});
    DiscoveryContext discovery;
    discovery.tables = parts.peer_tables;
    discovery.broadcast = false;
    parts.discovery = Discovery::create(discovery);
    parts.test_platform = true;
    engine = std::make_shared<Engine>(std::move(parts));

    lag = 110'000'000;  // last heard 11 s ago
    engine->peer_tables.b->upsert_peer(peer("old", "K3"), {ip("10.0.0.3"), 54321});
    lag = 0;
    engine->peer_tables.b->upsert_peer(peer("t1", "K1"), {ip("10.0.0.1"), 54321});
    engine->peer_tables.a->upsert_peer(peer("m1", "K2"), {ip("10.0.0.2"), 54321});
    engine->peer_tables.b->upsert_peer(peer("rekeyed", "other"), {ip("10.0.0.4"), 54321});
    engine->peer_tables.b->upsert_peer(peer("nothing", "K5"), {ip("10.0.0.5"), 54321});
    engine->peer_tables.b->upsert_peer(peer("stranger", "K6"), {ip("10.0.0.6"), 54321});
  }

  FeatureOutcome word(const std::string& name, const CommandArgs& args) {
    return run_feature_word(*engine, name, args);
  }

  TempDir dir;
  std::atomic<Ticks> lag{0};
  std::shared_ptr<const Identity> identity = generate_identity();
  std::shared_ptr<Engine> engine;
};

TEST_F(DeskEngineTest, IsRecentIsTheTenSecondRule) {
  EXPECT_TRUE(is_recent(kNow - 99'999'999, kNow));
  EXPECT_FALSE(is_recent(kNow - 100'000'000, kNow));
  EXPECT_TRUE(is_recent(kNow + 5, kNow));
  auto old = find_peer(engine->peer_tables, "old");
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(is_recent(old->last_seen));
}

TEST_F(DeskEngineTest, TrustedDeskPeersAreOnlineTrustedWithTheirKeyAndAllowed) {
  std::vector<std::string> ids;
  for (const auto& p : trusted_desk_peers(*engine)) ids.push_back(p.node_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "t1"}));  // table A first
}

TEST_F(DeskEngineTest, DeclineRecordsAFailedProof) {
  CommandArgs args;
  args.id = "T1";
  auto outcome = word("desk_decline", args);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, "Desk t1 won't be added.");
  auto entry = find_trusted(*engine->trust, "t1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->proof_failed_utc.has_value());
  EXPECT_FALSE(entry->proven_utc.has_value());
  EXPECT_TRUE(entry->allow_tools);
  EXPECT_EQ(entry->key, "K1");
  EXPECT_TRUE(engine->state->deadline().has_value()) << "a state write is scheduled";
}

TEST_F(DeskEngineTest, DeclineRefusesWhoIsNotWaiting) {
  auto before = trust_entries(*engine->trust);
  for (const char* id : {"stranger", "old", "rekeyed", "nothing", "", "nobody"}) {
    CommandArgs args;
    if (*id) args.id = id;
    auto outcome = word("desk_decline", args);
    ASSERT_FALSE(outcome.has_value()) << id;
    EXPECT_EQ(outcome.error(), "That computer isn't waiting to join this desk.");
  }
  EXPECT_EQ(trust_entries(*engine->trust), before);
}

TEST_F(DeskEngineTest, SiteSettingOnlyOnTheAdministratorsComputer) {
  CommandArgs args = setting_args("SignInScreen", "Yes", "default");
  auto refused = site_setting(*engine, false, args);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Only the desk administrator's computer can do that.");
  EXPECT_FALSE(site_policy(*engine).has_value());
  // The word itself asks whether this computer is the administrator; in this build it never is.
  EXPECT_EQ(word("site_setting", args).error(), refused.error());

  auto done = site_setting(*engine, true, args);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, "Sign-in screen: on on every computer to start with.");
  auto stored = site_policy(*engine);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->holder_id, "me");
  EXPECT_EQ(stored->holder_key, public_key_text(*identity));
  ASSERT_EQ(stored->settings.count("SignInScreen"), 1u);
  EXPECT_EQ(stored->settings["SignInScreen"].value, "true");

  // The next change builds on the stored policy.
  ASSERT_TRUE(site_setting(*engine, true, setting_args("AllowSsh", "no", "locked")).has_value());
  auto next = site_policy(*engine);
  EXPECT_EQ(next->settings.size(), 2u);
  EXPECT_GT(next->version, stored->version);
}

}  // namespace
}  // namespace veldrune
