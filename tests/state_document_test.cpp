// The state document as the settings application and the client read it: written by a
// running engine, with every top-level key in order and the answers to request commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/harness/running_engine.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class StateDocument : public RunningEngineTest {
 protected:
  // An empty object until the engine wrote its first document.
  json state() const {
    json doc = json::parse(read_text(box_.state_path()), nullptr, false);
    return doc.is_object() ? doc : json::object();
  }

};

TEST_F(StateDocument, StatusPrintsTheDocumentWithItsKeysInOrder) {
  ASSERT_TRUE(eventually([&] { return !state().empty(); }, 10s));
  auto status = box_.client({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  std::vector<std::string> order = {"node_id", "machine_name", "os", "identity", "monitor",
                                    "monitor_identified", "monitor_check", "services_port",
                                    "updated_utc", "recovered_path", "computers", "folders",
                                    "network_folders", "peers", "ssh", "account", "site",
                                    "network", "settings_policy", "settings_sync", "flash",
                                    "signin", "update", "shortcuts", "clipboard_sync",
                                    "input_sharing", "monitor_group_override", "screen_layout",
                                    "setup", "sound", "transfers", "results"};
  std::size_t last = 0;
  for (const auto& key : order) {
    auto at = status.out.find("\n  \"" + key + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key << " is out of order";
    last = at;
  }
  json doc = json::parse(status.out, nullptr, false);
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["identity"].get<std::string>().size(), 19u);  // four groups of four
  // Nothing newer is known than this build, which tells of updates; no sign-in helper here.
  EXPECT_EQ(doc["update"], json::parse(R"({"current":"1.7.10","newest":"1.7.10","from":"",)"
                                       R"("available":false,"channel":"none","mode":"tell",)"
                                       R"("settable":false})"));
  EXPECT_EQ(doc["signin"]["helper"], "missing");
}

// Asking for the monitor check again is a trust change also for a computer the store does
// not hold yet: the store is written.
TEST_F(StateDocument, PeerCheckWritesTheTrustStore) {
  const auto store = box_.data_dir() / "trusted-computers.json";
  ASSERT_FALSE(std::filesystem::exists(store));
  ASSERT_EQ(box_.client({"send", R"(peer_check:{"id":"nobody-123456","rid":"C1"})"}).status, 0);
  ASSERT_TRUE(eventually([&] { return state()["results"].contains("C1"); }, 10s));
  EXPECT_TRUE(std::filesystem::exists(store));
  EXPECT_EQ(json::parse(read_text(store), nullptr, false), json::object());
}

TEST_F(StateDocument, RequestCommandsGetTheirAnswers) {
  auto missing = box_.client({"share", (box_.home() / "missing").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "That folder does not exist.\n");

  const auto docs = box_.home() / "Docs";
  std::filesystem::create_directories(docs);
  auto share = box_.client({"share", docs.string()});
  EXPECT_EQ(share.status, 0) << share.err;
  EXPECT_EQ(share.out, "Folder shared.\n");
  json folders = state()["folders"];
  ASSERT_EQ(folders.size(), 1u) << folders.dump();
  EXPECT_EQ(folders[0]["path"], docs.string());
  auto leave = box_.client({"leave", folders[0]["id"].get<std::string>()});
  EXPECT_EQ(leave.out, "Stopped syncing. The files stay here.\n");
  EXPECT_EQ(state()["folders"].size(), 0u);

  if (std::filesystem::exists("/usr/bin/ssh-keygen")) {
    auto ssh = box_.client({"ssh", "on"});
    EXPECT_EQ(ssh.status, 0) << ssh.err;
    EXPECT_EQ(ssh.out, "SSH is on.\n");
    EXPECT_EQ(state()["ssh"]["enabled"], true);
  }

  auto allow = box_.client({"allow", "nobody-123456", "tools"});
  EXPECT_EQ(allow.status, 1);
  EXPECT_EQ(allow.err, "That computer is offline.\n");

  auto forget = box_.client({"forget", "nobody-123456"});
  EXPECT_EQ(forget.status, 0);
  EXPECT_EQ(forget.out, "Forgotten.\n");
  EXPECT_NE(box_.log_text().find("[PeerFeatures] peer_trust refused: That computer is offline."),
            std::string::npos);
}

// Folder arguments straight from the pipe: each bad one gets its sentence and changes nothing.
TEST_F(StateDocument, BadFolderArgumentsAreRefusedWithTheirSentences) {
  std::filesystem::create_directories(box_.home() / "file-parent");
  std::ofstream(box_.home() / "file-parent" / "notes.txt") << "x";
  const std::string file = (box_.home() / "file-parent" / "notes.txt").string();
  const std::string joined = (box_.home() / "joined").string();
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {R"(sync_share:{"rid":"B1"})", "No folder was chosen."},
      {R"(sync_share:{"path":"relative/x","rid":"B2"})", "The folder must be a full path."},
      {R"(sync_share:{"path":")" + file + R"(","rid":"B3"})", "That is a file, not a folder."},
      {R"(sync_join:{"id":"ab-cd","path":")" + joined + R"(","rid":"B4"})", "Unknown folder."},
      {R"(sync_join:{"id":")" + std::string(65, 'a') + R"(","path":")" + joined + R"(","rid":"B5"})",
       "Unknown folder."},
      {R"(sync_join:{"path":")" + joined + R"(","rid":"B6"})", "Unknown folder."},
  };
  for (const auto& [line, answer] : cases) {
    ASSERT_EQ(box_.client({"send", line}).status, 0) << line;
    const std::string rid = line.substr(line.size() - 4, 2);
    // The first document may not be written yet: a missing file reads as no answer.
    ASSERT_TRUE(eventually([&] {
      json doc = state();
      return doc.is_object() && doc["results"].contains(rid);
    }, 10s)) << line;
    EXPECT_EQ(state()["results"][rid]["ok"], false) << line;
    EXPECT_EQ(state()["results"][rid]["message"], answer) << line;
  }
  EXPECT_EQ(state()["folders"].size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(box_.home() / "joined"));
}

TEST_F(StateDocument, KeepsTheTwentyNewestResults) {
  for (int i = 0; i < 25; ++i) {
    auto sent = box_.client(
        {"send", "features_refresh:{\"rid\":\"R" + std::to_string(100 + i) + "\"}"});
    ASSERT_EQ(sent.status, 0);
    // Each answer is on disk before the next request, as a waiting client would see it.
    ASSERT_TRUE(eventually([&] {
      return state()["results"].contains("R" + std::to_string(100 + i));
    }, 10s)) << i;
  }
  json results = state()["results"];
  EXPECT_EQ(results.size(), 20u);
  EXPECT_FALSE(results.contains("R104"));
  EXPECT_TRUE(results.contains("R105"));
  EXPECT_EQ(results["R124"]["ok"], true);
}

}  // namespace
}  // namespace veldrune::testing
