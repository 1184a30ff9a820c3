// Offices on real engines: a machine policy on one computer, and on a LAN of engines the desk
// administrator's signed site policy, admission to a desk, settings following a person
// between the computers of a desk, and an impostor that cannot take the administrator's role.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "tests/harness/agent.hpp"
#include "tests/harness/fake_computer.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The file's object; an empty object while it is missing or being replaced.
json read_office_json(const fs::path& path) {
  json value = json::parse(read_text(path), nullptr, false);
  return value.is_object() ? value : json::object();
}
json state_of(const AgentSandbox& box) { return read_office_json(box.state_path()); }
json config_of(const AgentSandbox& box) { return read_office_json(box.config_path()); }

void write_json(const fs::path& path, const json& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << value.dump(2);
}

json answer(const AgentSandbox& box, const std::string& word, json args) {
  return command_answer(box, word, std::move(args));
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(MachinePolicyEngine, LocksRecommendsAppliesGroupRulesAndFollowsEdits) {
  std::string why;
  ASSERT_TRUE(network_namespaces_work(&why)) << why;
  AgentSandbox box;
  const fs::path policy = box.home() / "policy.json";
  write_json(policy, {{"Locked", {{"EnableSmartClipboard", false}}},
                      {"Recommended", {{"ShareLocalInput", false}}},
                      {"GroupRules", "Designers: HideInactivePointer=Off"}});
  box.set_env("VELDRUNE_POLICY_FILE", policy.string());
  box.set_env("VELDRUNE_POLICY_POLL_SECS", "1");
  box.set_env("VELDRUNE_TEST_DIRECTORY",
              R"({"user": "ann", "domain": "corp.example", "groups": ["CORP\\Designers"]})");
  Child engine = box.start_engine();
  ASSERT_TRUE(box.wait_until_listening()) << box.log_text();

  json config = config_of(box);
  EXPECT_EQ(config["EnableSmartClipboard"], false);
  EXPECT_EQ(config["ShareLocalInput"], false);
  EXPECT_EQ(config["HideInactivePointer"], false);
  ASSERT_TRUE(eventually([&] { return state_of(box)["settings_policy"].is_object(); }, 10s));
  json section = state_of(box)["settings_policy"];
  EXPECT_EQ(
      section["settings"],
      (json{{"EnableSmartClipboard", {{"value", false}, {"locked", true}, {"source", "machine"}}},
            {"HideInactivePointer",
             {{"value", false}, {"locked", true}, {"source", "group"}, {"group", "Designers"}}},
            {"ShareLocalInput", {{"value", false}, {"locked", false}, {"source", "machine"}}}}));
  EXPECT_EQ(section["machine"], true);
  EXPECT_EQ(section["directory"]["user"], "ann");
  EXPECT_EQ(section["directory"]["groups"], json::array({"Designers"}));
  EXPECT_TRUE(
      box.wait_for_log("[Policy] Signed in as ann; group rules that apply: Designers.", 5s));

  // A locked setting snaps back: the file is written again, with the policy's value.
  const ino_t before = inode_of(box.config_path());
  ASSERT_EQ(box.client({"send", "set_clipboard_sync:true"}).status, 0);
  ASSERT_TRUE(eventually([&] { return inode_of(box.config_path()) != before; }, 10s));
  EXPECT_EQ(config_of(box)["EnableSmartClipboard"], false);

  // The administrator changes the policy: the engine notices within its poll time.
  write_json(policy, {{"Recommended", {{"ShareLocalInput", true}}}});
  EXPECT_TRUE(box.wait_for_log("[Policy] The machine policy changed; applying it.", 10s))
      << box.log_text();
  EXPECT_TRUE(eventually([&] { return config_of(box)["ShareLocalInput"] == true; }, 10s));
  EXPECT_EQ(config_of(box)["EnableSmartClipboard"], false) << "a lock that ends leaves the value";
  EXPECT_TRUE(
      eventually([&] { return state_of(box)["settings_policy"]["settings"].size() == 1; }, 10s));

  box.client({"send", "quit"});
  EXPECT_EQ(engine.wait_for(10s), 0);
}

constexpr std::string_view kDeskMonitor = "edid:DSK-4242-01";

// The rig: computer-1 administers the desks; computer-2 and computer-3 share a monitor, where
// computer-3 waits to join computer-2's desk; computer-4 is an impostor with a smaller node id;
// host 5 runs no engine but a test-made computer.
class Offices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rig = Rig::create(5);
    ASSERT_TRUE(rig) << rig.error();
    rig_ = std::move(*rig);
    // computer-2's monitor is told by the platform: a fingerprint written into its settings
    // beforehand would be replaced by what the engine detects at start.
    host(1).box().set_env("VELDRUNE_TEST_MONITOR", std::string(kDeskMonitor));
    write_json(host(2).box().config_path(), {{"MonitorGroupOverride", kDeskMonitor}});
    write_json(host(3).box().config_path(), {{"NodeId", "aaa-impostor"}});
    for (std::size_t i = 0; i < 3; ++i) start(i);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < engines_.size(); ++i) {
      if (!engines_[i].running()) continue;
      host(i).client({"send", "quit"});
      EXPECT_EQ(engines_[i].wait_for(10s), 0) << host(i).name();
    }
  }

  void start(std::size_t i) {
    if (engines_.size() <= i) engines_.resize(i + 1);
    engines_[i] = host(i).start_engine();
    ASSERT_TRUE(host(i).box().wait_until_listening()) << host(i).box().log_text();
  }
  RigHost& host(std::size_t i) { return rig_->host(i); }
  const AgentSandbox& box(std::size_t i) { return host(i).box(); }
  std::string id(std::size_t i) { return node_id_of(host(i)); }
  json site(std::size_t i) { return state_of(box(i))["site"]; }
  json holder(std::size_t i) {
    return read_office_json(box(i).data_dir() / "site-policy.json")["holder_id"];
  }

  std::unique_ptr<Rig> rig_;
  std::vector<Child> engines_;
};

TEST_F(Offices, TheSitePolicyDesksAndSettingsFollowTheAdministrator) {
  const std::string a = id(0), b = id(1), c = id(2);

  // computer-1 locks the desks and becomes the administrator; the others show its policy and
  // follow it once their users approve it.
  json locked = answer(box(0), "site_set", {{"monitor", "true"}});
  EXPECT_EQ(locked["message"], "Desks are locked: you decide which computers join one.");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(box(i).wait_for_log(
        "[Desks] computer-1 offers to be the desk administrator; its site policy is not followed "
        "unless you approve it.",
        30s))
        << box(i).log_text();
    ASSERT_TRUE(eventually([&] { return site(i)["admin_change"].is_object(); }, 20s))
        << site(i).dump();
    EXPECT_EQ(site(i)["admin_change"]["first"], true);
    EXPECT_EQ(site(i)["admin_change"]["locked"], true);
    EXPECT_EQ(site(i)["office"], false);
    json approved = answer(box(i), "desk_admin_approve", {{"id", a}});
    EXPECT_EQ(approved["message"], "computer-1 is your desk administrator now.");
    EXPECT_TRUE(
        eventually([&] { return site(i)["office"] == true && site(i)["locked"] == true; }, 20s))
        << site(i).dump();
    EXPECT_TRUE(site(i)["admin"].is_null());
  }

  // A site-wide lock reaches computer-2's configuration.
  json lock =
      answer(box(0), "site_setting",
             {{"id", "AllowRemoteMouseControl"}, {"label", "false"}, {"monitor", "locked"}});
  EXPECT_EQ(lock["message"],
            "Accept the mouse from other computers: off on every computer, locked.");
  EXPECT_TRUE(
      eventually([&] { return config_of(box(1))["AllowRemoteMouseControl"] == false; }, 30s));
  EXPECT_TRUE(eventually(
      [&] {
        return state_of(box(1))["settings_policy"]["settings"]["AllowRemoteMouseControl"] ==
               json{{"value", false}, {"locked", true}, {"source", "site"}};
      },
      10s))
      << state_of(box(1))["settings_policy"].dump();

  // computer-3 waits on computer-2's desk; only the administrator lets it in.
  ASSERT_TRUE(
      eventually([&] { return site(1)["pending"].dump().find(c) != std::string::npos; }, 20s))
      << site(1).dump() << "\n"
      << box(1).log_text() << "\n"
      << box(2).log_text();
  json refused = answer(box(1), "desk_approve", {{"id", c}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["message"], "Your administrator decides which computers join a desk.");
  ASSERT_TRUE(eventually(
      [&] {
        json desks = site(0)["admin"]["desks"];
        return desks.dump().find(R"("at":")" + b + "\"") != std::string::npos;
      },
      20s))
      << site(0).dump();
  json admitted = answer(box(0), "site_admit", {{"id", b}, {"label", c}});
  EXPECT_EQ(admitted["message"], "Added to the desk.") << admitted.dump();
  EXPECT_TRUE(box(1).wait_for_log("[Desks] The administrator admits computer-3 to this desk.", 5s));
  json listed = read_office_json(box(0).data_dir() / "site-policy.json")["members"];
  EXPECT_TRUE(listed.contains(c)) << listed.dump() << " (ids are stored lower-cased)";
  // The admission is the administrator's signed word, not a decision of computer-2's user: its
  // trust store gets no entry for computer-3 (no Tools, no monitor set by hand).
  EXPECT_FALSE(read_office_json(box(1).data_dir() / "trusted-computers.json").contains(c));

  // computer-3's user says computer-2 shares its monitor; a change on computer-2 follows.
  EXPECT_EQ(answer(box(2), "peer_trust", {{"id", b}, {"monitor", "true"}})["ok"], true);
  ASSERT_TRUE(
      eventually([&] { return site(1)["members"].dump().find(c) != std::string::npos; }, 20s))
      << site(1).dump();
  ASSERT_EQ(box(1).client({"send", "set_hide_pointer:false"}).status, 0);
  EXPECT_TRUE(box(2).wait_for_log(
      "[Settings] computer-2 changed HideInactivePointer; this computer follows.", 20s))
      << box(2).log_text();
  EXPECT_TRUE(eventually([&] { return config_of(box(2))["HideInactivePointer"] == false; }, 10s));

  // A computer made by the test pushes settings to computer-3 by hand.
  FakeComputer stranger(host(4), "test-pc-1");
  auto push = [&](json document) {
    WireMessage message = WireMessage::create("settings_push");
    message.layout = j_from_json(document);
    return stranger.request(host(2), c, message);
  };
  ASSERT_TRUE(eventually(
      [&] { return state_of(box(2))["computers"].dump().find("test-pc-1") != std::string::npos; },
      15s));
  auto untrusted = push({{"changed", 1}});
  ASSERT_TRUE(untrusted) << untrusted.error();
  EXPECT_EQ(untrusted->t, "err");
  EXPECT_EQ(untrusted->err, "only computers of this desk can send settings");
  EXPECT_EQ(answer(box(2), "peer_trust", {{"id", "test-pc-1"}, {"tools", "true"}})["ok"], true);

  const std::uint64_t stamp = state_of(box(2))["settings_sync"]["changed"].get<std::uint64_t>();
  json portable = {{"HideInactivePointer", true}};
  auto equal = push({{"changed", stamp}, {"portable", portable}});
  ASSERT_TRUE(equal) << equal.error();
  EXPECT_EQ(equal->t, "settings_older");
  auto ahead = push({{"changed", stamp + 2 * 864'000'000'000ULL}, {"portable", portable}});
  ASSERT_TRUE(ahead) << ahead.error();
  EXPECT_EQ(ahead->t, "err") << "a stamp days ahead is refused";
  EXPECT_EQ(config_of(box(2))["HideInactivePointer"], false);
  auto newer =
      push({{"changed", stamp + 1},
            {"portable", {{"HideInactivePointer", true}, {"AllowRemoteMouseControl", true}}}});
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(newer->t, "settings_ok");
  EXPECT_TRUE(box(2).wait_for_log(
      "[Settings] test-pc-1 changed HideInactivePointer; this computer follows.", 10s));
  EXPECT_EQ(config_of(box(2))["AllowRemoteMouseControl"], false) << "the site lock holds";

  // Only the administrator may admit computers to a desk.
  WireMessage admit = WireMessage::create("desk_admit");
  admit.id = "test-pc-1";
  auto not_admin = stranger.request(host(1), b, admit);
  ASSERT_TRUE(not_admin) << not_admin.error();
  EXPECT_EQ(not_admin->err, "only the administrator can do that");

  // An impostor with a smaller node id and its own key signs a policy of its own.
  start(3);
  EXPECT_EQ(id(3), "aaa-impostor");
  EXPECT_TRUE(answer(box(3), "site_set", {{"monitor", "false"}})["ok"]);
  ASSERT_TRUE(eventually(
      [&] {
        return state_of(box(1))["computers"].dump().find("aaa-impostor") != std::string::npos;
      },
      15s));
  // With the administrator gone, computer-2 hears only the impostor: it sets the impostor's
  // policy aside for its user and leaves desk mode.
  host(0).client({"send", "quit"});
  EXPECT_EQ(engines_[0].wait_for(10s), 0);
  EXPECT_TRUE(eventually([&] { return site(1)["admin_change"].is_object(); }, 40s))
      << site(1).dump();
  EXPECT_EQ(site(1)["admin_change"]["node_id"], "aaa-impostor");
  EXPECT_TRUE(box(1).wait_for_log(
      "[Desks] computer-4 signs a site policy with another key than your desk administrator; it "
      "is not followed unless you approve it.",
      5s));
  EXPECT_TRUE(eventually([&] { return site(1)["office"] == false; }, 20s)) << site(1).dump();
  EXPECT_EQ(holder(1), a);
  EXPECT_EQ(holder(2), a);

  // The user approves the new administrator.
  json approved = answer(box(1), "desk_admin_approve", {{"id", "aaa-impostor"}});
  EXPECT_EQ(approved["message"], "computer-4 is your desk administrator now.");
  EXPECT_EQ(holder(1), "aaa-impostor");
  EXPECT_TRUE(
      eventually([&] { return site(1)["office"] == true && site(1)["locked"] == false; }, 20s))
      << site(1).dump();
}

}  // namespace
}  // namespace veldrune::testing
