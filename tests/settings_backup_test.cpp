// A settings backup saved by the engine restores what changed since, and keeps a copy of the
// configuration it replaced.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/harness/running_engine.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SettingsBackup : public RunningEngineTest {
 protected:
  json config() const { return json::parse(read_text(box_.config_path()), nullptr, false); }
  // Sends a feature word with a request id and waits for the client's answer.
  CommandResult request(const std::string& word, const std::string& path,
                        const std::string& rid = "") {
    return box_.client(
        {"send", word + ":" + json{{"path", path}, {"rid", rid.empty() ? word : rid}}.dump()});
  }
  std::string answer(const std::string& rid) {
    std::string message;
    eventually(
        [&] {
          json state = json::parse(read_text(box_.state_path()), nullptr, false);
          if (!state.is_object() || !state["results"].contains(rid)) return false;
          message = state["results"][rid]["message"];
          return true;
        },
        10s);
    return message;
  }
};

TEST_F(SettingsBackup, ExportThenImportRoundTrips) {
  std::string backup = (box_.home() / "backup.json").string();
  ASSERT_EQ(box_.client({"send", "set_hide_pointer:false"}).status, 0);
  ASSERT_TRUE(eventually([&] { return config()["HideInactivePointer"] == false; }, 5s));

  request("export_settings", backup);
  EXPECT_EQ(answer("export_settings"), "Settings backed up.");
  json saved = json::parse(read_text(backup), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["veldrune_settings"], 1);
  EXPECT_EQ(saved["portable"]["HideInactivePointer"], false);

  ASSERT_EQ(box_.client({"send", "set_hide_pointer:true"}).status, 0);
  ASSERT_TRUE(eventually([&] { return config()["HideInactivePointer"] == true; }, 5s));
  request("import_settings", backup);
  EXPECT_EQ(answer("import_settings"), "Restored 1 settings.");
  EXPECT_EQ(config()["HideInactivePointer"], false);
  json before =
      json::parse(read_text(box_.config_dir() / "config.before-restore.json"), nullptr, false);
  EXPECT_EQ(before["HideInactivePointer"], true);
}

// A backup made elsewhere brings its screen arrangement, which is installed at once; one that
// does not read as a layout leaves the arrangement alone.
TEST_F(SettingsBackup, RestoresTheScreenArrangementOnlyWhenItReadsAsOne) {
  const auto layout_file = box_.data_dir() / "screen-layout.json";
  std::string backup = (box_.home() / "from-elsewhere.json").string();
  json arrangement = {{"version", 7},
                      {"author", "pc-x"},
                      {"placements", {{"pc-x", {{"x", 0}, {"y", 0}, {"key", "KX"}}}}}};
  std::ofstream(backup) << json{
      {"veldrune_settings", 1},
      {"node_id", "pc-x"},
      {"portable", json::object()},
      {"screen_layout", arrangement},
      {"folders_for_reference",
       json::array()}}.dump();
  request("import_settings", backup);
  EXPECT_EQ(answer("import_settings"),
            "Restored no settings changed and the screen arrangement. This computer's own settings "
            "(inputs, speakers, sign-in) weren't changed: the backup is from another computer. "
            "Shared folders aren't restored: add them again under Folders.");
  EXPECT_TRUE(box_.wait_for_log(
      "[Screen layout] Restored the screen arrangement from a settings backup.", 5s));
  json restored = json::parse(read_text(layout_file), nullptr, false);
  EXPECT_EQ(restored["version"], 7);
  EXPECT_EQ(restored["placements"]["pc-x"]["key"], "KX");

  arrangement["placements"] = 5;
  std::ofstream(backup)
      << json{{"veldrune_settings", 1}, {"node_id", "pc-x"}, {"screen_layout", arrangement}}.dump();
  request("import_settings", backup, "import-again");
  EXPECT_EQ(answer("import-again"),
            "Restored no settings changed. This computer's own settings (inputs, speakers, "
            "sign-in) weren't changed: the backup is from another computer.");
  EXPECT_EQ(json::parse(read_text(layout_file), nullptr, false)["placements"]["pc-x"]["key"], "KX");
}

TEST_F(SettingsBackup, RefusesWhatIsNoBackup) {
  std::string other = (box_.home() / "other.json").string();
  std::ofstream(other) << R"({"hello": 1})";
  request("import_settings", other);
  EXPECT_EQ(answer("import_settings"), "That isn't an Veldrune settings backup.");
  request("export_settings", " ");
  EXPECT_EQ(answer("export_settings"), "Choose where to save the backup.");
}

}  // namespace
}  // namespace veldrune::testing
