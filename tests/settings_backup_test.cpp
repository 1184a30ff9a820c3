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
  CommandResult request(const std::string& word, const std::string& path) {
    return box_.client({"send", word + ":{\"path\":\"" + path + "\",\"rid\":\"" + word + "\"}"});
  }
  std::string answer(const std::string& rid) {
    std::string message;
    eventually([&] {
      json state = json::parse(read_text(box_.state_path()), nullptr, false);
      if (!state.is_object() || !state["results"].contains(rid)) return false;
      message = state["results"][rid]["message"];
      return true;
    }, 10s);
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
  json before = json::parse(read_text(box_.config_dir() / "config.before-restore.json"), nullptr, false);
  EXPECT_EQ(before["HideInactivePointer"], true);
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
