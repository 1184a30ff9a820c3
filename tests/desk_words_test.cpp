// The desk and site words sent through the command pipe answer in the state document under
// their request ids: a computer alone on its network becomes the desk administrator with its
// first site word, and the words that need another computer say why they cannot act.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/harness/running_engine.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DeskWords : public RunningEngineTest {
 protected:
  json state() const { return json::parse(read_text(box_.state_path()), nullptr, false); }

  // Sends the word with the request id and returns the answer once the state document has it.
  json answer(const std::string& word, const std::string& rid, json args) {
    args["rid"] = rid;
    EXPECT_EQ(box_.client({"send", word + ":" + args.dump()}).status, 0) << word;
    json found;
    eventually(
        [&] {
          json doc = state();
          if (!doc.is_object() || !doc.contains("results") || !doc["results"].contains(rid)) {
            return false;
          }
          found = doc["results"][rid];
          return true;
        },
        10s);
    return found;
  }
};

TEST_F(DeskWords, TheFirstSiteWordMakesThisComputerTheAdministrator) {
  struct Case {
    const char* word;
    json args;
    bool ok;
    const char* message;
  } cases[] = {
      {"desk_approve", {{"id", "pc-2"}}, false, "That computer isn't waiting to join this desk."},
      {"desk_decline", {{"id", "pc-2"}}, false, "That computer isn't waiting to join this desk."},
      {"site_admit",
       {{"id", "pc-2"}, {"label", "pc-3"}},
       false,
       "Only the desk administrator's computer can do that."},
      {"desk_admin_approve",
       {{"id", "pc-9"}},
       false,
       "That computer isn't asking to be the desk administrator."},
      {"site_set",
       {{"monitor", "true"}},
       true,
       "Desks are locked: you decide which computers join one."},
      {"site_name",
       {{"id", "ME"}, {"label", " Front office "}},
       true,
       "Desks are locked: you decide which computers join one."},
      {"site_setting",
       {{"id", "AllowSsh"}, {"label", "true"}, {"monitor", "locked"}},
       true,
       "SSH: on on every computer, locked."},
      {"site_setting",
       {{"id", "NodeHotkeys"}, {"label", "true"}, {"monitor", "locked"}},
       false,
       "That isn't a setting the administrator can set."},
      {"site_remove", {{"id", "pc-2"}}, false, "That computer isn't on the network now."},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string rid = "a0000000000" + std::to_string(n++);
    json got = answer(c.word, rid, c.args);
    ASSERT_TRUE(got.is_object()) << c.word;
    EXPECT_EQ(got.value("ok", !c.ok), c.ok) << c.word;
    EXPECT_EQ(got.value("message", ""), c.message) << c.word;
  }
  EXPECT_TRUE(box_.wait_for_log(
      "[PeerFeatures] site_admit refused: Only the desk administrator's computer can do that.",
      5s));

  // The administrator's own state: desks in force, the admin section with its desk and setting.
  ASSERT_TRUE(eventually([&] { return state()["site"]["office"] == true; }, 15s))
      << state()["site"].dump();
  json admin = state()["site"]["admin"];
  EXPECT_EQ(admin["locked"], true);
  EXPECT_EQ(admin["settings"][3],
            (json{{"key", "AllowSsh"}, {"label", "SSH"}, {"mode", "locked"}, {"value", true}}));
  json policy = json::parse(read_text(box_.data_dir() / "site-policy.json"), nullptr, false);
  EXPECT_EQ(policy["names"].dump(), R"({"me":"Front office"})");
  EXPECT_EQ(state()["settings_policy"]["settings"]["AllowSsh"],
            (json{{"value", true}, {"locked", true}, {"source", "site"}}));
}

}  // namespace
}  // namespace veldrune::testing
