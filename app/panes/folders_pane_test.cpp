// The Folders pane: summaries, sections by state, and what its buttons and choosers send.
#include "app/panes/folders_pane.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

class FoldersPaneTest : public testing::ModelFixture {
 protected:
  FoldersPaneTest() {
    set_confirmer([this](QWidget*, const Confirmation& q) {
      asked_.push_back(q.title.toStdString() + " / " + q.message.toStdString());
      return answer_;
    });
  }
  ~FoldersPaneTest() override { set_confirmer(nullptr); }

  static QPushButton* button(QWidget* in, const QString& text) {
    for (QPushButton* b : in->findChildren<QPushButton*>()) {
      if (b->text() == text && b->isVisibleTo(in)) return b;
    }
    return nullptr;
  }
  std::vector<std::string> asked_;
  bool answer_ = false;
};

TEST(FolderSummary, CountSizeAndPeers) {
  struct Case {
    std::string status;
    std::int64_t files;
    std::int64_t bytes;
    std::vector<std::string> peers;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"Up to date", 1, 1000, {"Desk B"}, "Up to date \u00B7 1 file, 1 KB \u00B7 with Desk B"},
      {"", 0, 0, {}, "0 files, 0 bytes"},
      {"Syncing", 2, 0, {"A", "B"}, "Syncing \u00B7 2 files, 0 bytes \u00B7 with A, B"},
  };
  for (const Case& c : cases) {
    AgentState::SyncedFolder folder;
    folder.status = c.status;
    folder.files = c.files;
    folder.bytes = c.bytes;
    folder.peers = c.peers;
    EXPECT_EQ(folderSummary(folder), c.summary);
  }
}

TEST_F(FoldersPaneTest, SectionsFollowTheStateAndThePolicy) {
  FoldersPane pane(model_);
  pane.show();
  // Nothing synced, offered or recovered: the synced section alone.
  load([](Json& doc) {
    doc["folders"] = Json::array();
    doc["network_folders"] = Json::array();
    doc["recovered_path"] = "";
  });
  EXPECT_TRUE(shows(pane.syncedSection()));
  EXPECT_FALSE(shows(pane.offeredGroup()));
  EXPECT_FALSE(shows(pane.recoveredSection()));
  EXPECT_FALSE(shows(pane.managedNote()));
  EXPECT_TRUE(pane.syncedHeader()->button()->isEnabled());
  EXPECT_EQ(button(&pane, "Stop syncing"), nullptr);

  // Folder sync turned off by policy: the note, and only the share action locked.
  load([](Json& doc) {
    doc["settings_policy"]["settings"]["AllowFolders"] = {
        {"value", false}, {"locked", true}, {"source", "machine"}};
  });
  EXPECT_TRUE(shows(pane.managedNote()));
  EXPECT_FALSE(pane.syncedHeader()->button()->isEnabled());
  EXPECT_EQ(pane.syncedHeader()->button()->toolTip(), "Set by your administrator");
  ASSERT_NE(button(&pane, "Sync here"), nullptr);
  EXPECT_TRUE(button(&pane, "Sync here")->isEnabled());
  EXPECT_EQ(pane.offeredGroup()->headerLabel()->text(), "Shared by other computers");

  // Recovered files show only while the folder holds something besides ".DS_Store".
  std::filesystem::path recovered = root() / "Recovered";
  std::filesystem::create_directories(recovered);
  std::ofstream(recovered / ".DS_Store") << "x";
  load([&](Json& doc) { doc["recovered_path"] = recovered.string(); });
  EXPECT_FALSE(shows(pane.recoveredSection()));
  std::ofstream(recovered / "notes.txt") << "x";
  load([&](Json& doc) { doc["recovered_path"] = recovered.string(); });
  EXPECT_TRUE(shows(pane.recoveredSection()));
}

TEST_F(FoldersPaneTest, SharingJoiningAndLeavingSendWhatWasChosen) {
  load();  // Projects synced (f1), Photos offered (f2) with /home/ann/Photos proposed
  FoldersPane pane(model_);
  pane.show();

  // A cancelled chooser sends nothing.
  hooks_.chosen_path.reset();
  pane.syncedHeader()->button()->click();
  EXPECT_TRUE(sent().empty());
  hooks_.chosen_path = "/home/ann/Music";
  pane.syncedHeader()->button()->click();
  EXPECT_EQ(sent(),
            std::vector<std::string>{R"(sync_share:{"path":"/home/ann/Music","rid":"RID"})"});
  EXPECT_EQ(pane.syncedSection()->footer()->text(), "Sharing\u2026");

  // Without Browse… the proposed place goes; after it, the chosen one, shown as "Save to".
  button(&pane, "Sync here")->click();
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"(sync_join:{"id":"f2","label":"Photos","path":"/home/ann/Photos",)"
                        R"("rel":"Pictures/Photos","rid":"RID"})"});
  hooks_.chosen_path = "/data/Photos";
  button(&pane, "Browse\u2026")->click();
  EXPECT_TRUE(sent().empty());
  auto* path = pane.offeredGroup()->findChild<ElidedLabel*>();
  EXPECT_EQ(path->fullText(), "/data/Photos");
  button(&pane, "Sync here")->click();
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"(sync_join:{"id":"f2","label":"Photos","path":"/data/Photos",)"
                        R"("rel":"Pictures/Photos","rid":"RID"})"});

  // Stopping asks first; dismissed it sends nothing.
  answer_ = false;
  button(&pane, "Stop syncing")->click();
  EXPECT_EQ(asked_,
            std::vector<std::string>{"Stop syncing Projects? / The files stay on this computer."});
  EXPECT_TRUE(sent().empty());
  answer_ = true;
  button(&pane, "Stop syncing")->click();
  EXPECT_EQ(sent(), std::vector<std::string>{R"(sync_leave:{"id":"f1","rid":"RID"})"});
}

TEST_F(FoldersPaneTest, AMissingFolderIsReportedNotMade) {
  std::filesystem::path here = root() / "Here";
  std::filesystem::create_directories(here);
  load([&](Json& doc) {
    doc["folders"] = Json::array({{{"id", "a"},
                                   {"label", "Here"},
                                   {"path", here.string()},
                                   {"status", ""},
                                   {"files", 0},
                                   {"bytes", 0},
                                   {"peers", Json::array()}},
                                  {{"id", "b"},
                                   {"label", "Gone"},
                                   {"path", (root() / "Gone").string()},
                                   {"status", ""},
                                   {"files", 0},
                                   {"bytes", 0},
                                   {"peers", Json::array()}}});
  });
  FoldersPane pane(model_);
  pane.revealFolder(here.string());
  pane.revealFolder((root() / "Gone").string());
  EXPECT_EQ(hooks_.calls, std::vector<std::string>{"reveal " + here.string()});
  EXPECT_FALSE(std::filesystem::exists(root() / "Gone"));
  EXPECT_EQ(pane.syncedSection()->footer()->text().toStdString(),
            (root() / "Gone").string() + " is missing.");
}

}  // namespace
}  // namespace veldrune::app
