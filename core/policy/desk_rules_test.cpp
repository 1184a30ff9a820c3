// Presence, desk ids, the administrator seen on the network and the fate of a fetched policy.
#include "core/policy/desk_rules.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

constexpr Ticks kDeskNow = 638'000'000'000'000'000;

PeerInfo announcing(std::string id, std::string key, std::uint64_t site_ver, Ticks last_seen) {
  PeerInfo peer;
  peer.node_id = std::move(id);
  peer.node_key = std::move(key);
  peer.site_ver = site_ver;
  peer.last_seen = last_seen;
  return peer;
}

SitePolicy held_by(std::string id, std::string key, std::int64_t ver) {
  SitePolicy policy;
  policy.holder_id = std::move(id);
  policy.holder_key = std::move(key);
  policy.ver = ver;
  return policy;
}

TEST(DeskRules, RecentIsAtMostTenSeconds) {
  EXPECT_TRUE(is_recent(kDeskNow - 90'000'000, kDeskNow));
  EXPECT_TRUE(is_recent(kDeskNow - 100'000'000, kDeskNow));
  EXPECT_FALSE(is_recent(kDeskNow - 110'000'000, kDeskNow));
  EXPECT_TRUE(is_recent(kDeskNow + 5, kDeskNow));
  EXPECT_FALSE(is_recent(std::numeric_limits<Ticks>::min(), kDeskNow));
  EXPECT_TRUE(is_recent(std::numeric_limits<Ticks>::max(), kDeskNow));
}

TEST(DeskRules, DeskIdIsTheSmallestLowerCasedId) {
  EXPECT_EQ(desk_id_of({}, "me"), "");
  EXPECT_EQ(desk_id_of({"Zed", "ALPHA"}, "me"), "alpha");
  EXPECT_EQ(desk_id_of({"zed"}, "Me"), "me");
}

TEST(DeskRules, TheAdministratorSeenOnTheNetwork) {
  const auto pinned = std::optional(held_by("adm-2", "KEY-A", 7));
  struct Case {
    const char* what;
    std::vector<PeerInfo> peers;
    std::optional<SitePolicy> stored;
    std::optional<std::string> expected;
  } cases[] = {
      {"nobody announces", {announcing("a", "K", 0, kDeskNow)}, std::nullopt, std::nullopt},
      {"the smallest lower-cased id",
       {announcing("b", "K1", 3, kDeskNow), announcing("A", "K2", 1, kDeskNow),
        announcing("c", "K3", 9, kDeskNow)},
       std::nullopt,
       "A"},
      {"11 s old does not count",
       {announcing("a", "K", 3, kDeskNow - 110'000'000)},
       std::nullopt,
       std::nullopt},
      {"9 s old counts", {announcing("a", "K", 3, kDeskNow - 90'000'000)}, std::nullopt, "a"},
      {"the pinned administrator before a smaller id",
       {announcing("aaa", "OTHER", 99, kDeskNow), announcing("ADM-2", "KEY-A", 7, kDeskNow)},
       pinned,
       "ADM-2"},
      {"the pinned node id with another key is nobody special",
       {announcing("zz", "K", 1, kDeskNow), announcing("adm-2", "OTHER", 7, kDeskNow)},
       pinned,
       "adm-2"},
  };
  for (const auto& c : cases) {
    auto admin = pick_desk_administrator(c.peers, kDeskNow, c.stored);
    EXPECT_EQ(admin ? std::optional(admin->node_id) : std::nullopt, c.expected) << c.what;
  }
  EXPECT_TRUE(is_pinned_administrator(announcing("ADM-2", "KEY-A", 1, kDeskNow), *pinned));
  EXPECT_FALSE(is_pinned_administrator(announcing("adm-2", "KEY-B", 1, kDeskNow), *pinned));
  EXPECT_FALSE(is_pinned_administrator(announcing("adm-3", "KEY-A", 1, kDeskNow), *pinned));
  EXPECT_FALSE(is_pinned_administrator(announcing("x", "", 1, kDeskNow), held_by("x", "", 1)));
}

TEST(DeskRules, AFetchedPolicyIsTakenKeptOrLeftToTheUser) {
  struct Case {
    const char* what;
    std::optional<SitePolicy> stored;
    SitePolicy fetched;
    FetchedPolicy fate;
    bool holder_trusted = false;
  } cases[] = {
      {"a first administrator waits for the user", std::nullopt, held_by("adm", "K", 1),
       FetchedPolicy::needs_user},
      {"a first administrator the user trusted by hand", std::nullopt, held_by("adm", "K", 1),
       FetchedPolicy::take, true},
      {"newer from the pinned key", held_by("adm", "K", 10), held_by("adm", "K", 12),
       FetchedPolicy::take},
      {"older from the pinned key", held_by("adm", "K", 12), held_by("adm", "K", 10),
       FetchedPolicy::keep_stored},
      {"equal from the pinned key", held_by("adm", "K", 12), held_by("ADM", "K", 12),
       FetchedPolicy::keep_stored},
      {"the pinned key under a new node id", held_by("adm", "K", 12), held_by("adm-new", "K", 3),
       FetchedPolicy::take},
      {"another key, even newer", held_by("adm", "K", 10), held_by("adm", "K2", 99),
       FetchedPolicy::needs_user},
      {"another key of a computer trusted by hand", held_by("adm", "K", 10),
       held_by("adm", "K2", 99), FetchedPolicy::needs_user, true},
      {"another key and holder", held_by("adm", "K", 10), held_by("aaa", "K2", 99),
       FetchedPolicy::needs_user},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge_fetched_policy(c.stored, c.fetched, c.holder_trusted), c.fate) << c.what;
}

TEST(DeskRules, JoinedNodeIdsAreSortedUniqueAndFitTheLimit) {
  EXPECT_EQ(joined_node_ids({"b", "a", "b", ""}, 100), "a,b");
  EXPECT_EQ(joined_node_ids({}, 100), "");
  EXPECT_EQ(joined_node_ids({"aaaa", "bb", "cccc"}, 7), "aaaa,bb");
  EXPECT_EQ(joined_node_ids({"aaaaaaaa"}, 7), "");
}

}  // namespace
}  // namespace veldrune
