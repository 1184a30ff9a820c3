// Setting commands sent through the command pipe change config.json as the engine runs.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "tests/harness/running_engine.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string fmt_node_line(int i) {
  return "set_shortcuts:{\"node\":\"pc-" + std::to_string(i) + "\",\"hotkey\":\"Ctrl+" +
         std::to_string(i) + "\"}";
}

class SettingCommands : public RunningEngineTest {
 protected:

  json config() const {
    return json::parse(read_text(box_.config_path()), nullptr, false);
  }
  void send(const std::string& line) {
    auto result = box_.client({"send", line});
    ASSERT_EQ(result.status, 0) << result.err;
  }
  // Waits until the config file shows `value` under `key`.
  bool config_shows(const std::string& key, const json& value) {
    return eventually([&] {
      json c = config();
      return c.is_object() && c.contains(key) && c[key] == value;
    }, 5s);
  }

};

TEST_F(SettingCommands, BoolArgumentsFollowOneRule) {
  send("set_clipboard_sync:false");
  EXPECT_TRUE(config_shows("EnableSmartClipboard", false));

  struct Case {
    const char* argument;
    bool expected;
  } cases[] = {{"set_share_input: TRUE ", true}, {"set_share_input:1", false},
               {"set_share_input:true", true},   {"set_share_input:yes", false},
               {"set_share_input:True", true},   {"set_share_input", false}};
  for (const auto& c : cases) {
    send(c.argument);
    EXPECT_TRUE(config_shows("ShareLocalInput", c.expected)) << c.argument;
  }
}

TEST_F(SettingCommands, TextSettings) {
  send("set_updates:Auto");
  EXPECT_TRUE(box_.wait_for_log("Received set_updates:tell", 5s));
  send("set_updates: off ");
  EXPECT_TRUE(config_shows("Updates", "off"));
  send("set_sound_speakers:");
  EXPECT_TRUE(box_.wait_for_log("[IPC Named Pipe] Sound plays on: automatic", 5s));
  send("set_sound_speakers: Desk speakers ");
  EXPECT_TRUE(config_shows("SoundSpeakers", "Desk speakers"));
}

TEST_F(SettingCommands, Shortcuts) {
  send(R"(set_shortcuts:{"enabled":false,"quick":"  Ctrl+Alt+Q  ","node":"studio-1","hotkey":"Ctrl+1"})");
  EXPECT_TRUE(config_shows("NodeHotkeys", json{{"studio-1", "Ctrl+1"}}));
  json c = config();
  EXPECT_EQ(c["EnableGlobalHotkeys"], false);
  EXPECT_EQ(c["QuickSwitchHotkey"], "Ctrl+Alt+Q");
  // A node without a hotkey member changes nothing; an empty hotkey removes the entry.
  send(R"(set_shortcuts:{"node":"STUDIO-1"})");
  send(R"(set_shortcuts:{"enabled":"true"})");
  EXPECT_TRUE(config_shows("EnableGlobalHotkeys", true));
  EXPECT_EQ(config()["NodeHotkeys"], (json{{"studio-1", "Ctrl+1"}}));
  send(R"(set_shortcuts:{"node":"STUDIO-1","hotkey":""})");
  EXPECT_TRUE(config_shows("NodeHotkeys", json::object()));
  // Invalid JSON does nothing at all.
  send("set_shortcuts:{not json");
  send("set_clipboard_sync:false");
  EXPECT_TRUE(config_shows("EnableSmartClipboard", false));
  EXPECT_EQ(config()["QuickSwitchHotkey"], "Ctrl+Alt+Q");
}

TEST_F(SettingCommands, ConcurrentCommandsOnDifferentFieldsAllLand) {
  std::vector<std::string> lines = {
      "set_rollout:true",         "set_play_shared_audio:true", "set_multi_paired_keyboard:true",
      "set_clipboard_sync:false", "set_accept_mouse:false",     "set_accept_keyboard:false",
      "set_hide_pointer:false",   "set_updates:auto",           "set_sound_speakers:Left"};
  for (int i = static_cast<int>(lines.size()); i < 50; ++i) {
    lines.push_back(fmt_node_line(i));
  }
  std::vector<std::future<CommandResult>> sent;
  for (const auto& line : lines) {
    sent.push_back(std::async(std::launch::async, [&, line] { return box_.client({"send", line}); }));
  }
  for (auto& s : sent) EXPECT_EQ(s.get().status, 0);

  EXPECT_TRUE(eventually([&] {
    json c = config();
    return c.is_object() && c["NodeHotkeys"].size() == 41 && c["ShareInstallers"] == true &&
           c["PlaySharedAudioHere"] == true && c["MultiPairedKeyboard"] == true &&
           c["EnableSmartClipboard"] == false && c["AllowRemoteMouseControl"] == false &&
           c["AllowRemoteKeyboardControl"] == false && c["HideInactivePointer"] == false &&
           c.value("Updates", "") == "auto" && c["SoundSpeakers"] == "Left";
  }, 10s)) << config().dump(2);
}

// Settings sent one after another are applied in that order: the last one sent wins, and
// a later setting is never applied before an earlier one.
TEST_F(SettingCommands, SettingsSentInTurnAreAppliedInTurn) {
  for (int i = 1; i <= 30; ++i) send("set_sound_speakers:S" + std::to_string(i));
  send("set_multi_paired_keyboard:true");
  ASSERT_TRUE(config_shows("MultiPairedKeyboard", true));
  EXPECT_EQ(config()["SoundSpeakers"], "S30");
}

// The state document shows a setting shortly after the command changed it, whatever the word:
// nothing else may rewrite the document for minutes. Each row changes its value away from the
// default, which the document shows first.
TEST_F(SettingCommands, TheStateDocumentShowsEachChangedSetting) {
  struct Case {
    std::string line;
    const char* shown_at;
    json before, after;
  };
  const Case cases[] = {
      {"set_clipboard_sync:false", "/clipboard_sync", true, false},
      {"set_multi_paired_keyboard:true", "/sound/multi_paired_keyboard", false, true},
      {"set_play_shared_audio:true", "/sound/play_shared_here", false, true},
      {"set_sound_speakers: Desk ", "/sound/speakers", "", "Desk"},
      {"set_share_input:false", "/input_sharing/share", true, false},
      {"set_accept_mouse:false", "/input_sharing/accept_mouse", true, false},
      {"set_accept_keyboard:false", "/input_sharing/accept_keyboard", true, false},
      {"set_hide_pointer:false", "/input_sharing/hide_pointer", true, false},
      {"set_sign_in_screen:true", "/signin/on", false, true},
      {R"(set_shortcuts:{"quick":"Ctrl+Alt+Q"})", "/shortcuts/quick", "Ctrl+Alt+S", "Ctrl+Alt+Q"},
  };
  auto shown = [&](const char* at) {
    json doc = state_document(box_);
    json::json_pointer pointer(at);
    return doc.is_object() && doc.contains(pointer) ? doc[pointer] : json();
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return shown(c.shown_at) == c.before; }, 5s))
        << c.line << ": " << shown(c.shown_at);
    send(c.line);
    EXPECT_TRUE(eventually([&] { return shown(c.shown_at) == c.after; }, 5s)) << c.line;
  }
}

TEST_F(SettingCommands, ReloadKeepsTheRunningIdentity) {
  json c = config();
  std::string node_id = c["NodeId"];
  c["NodeId"] = "edited-by-hand";
  c["DiscoveryPort"] = 40000;
  c["HideInactivePointer"] = false;
  std::ofstream(box_.config_path()) << c.dump();
  send("reload_config");
  EXPECT_TRUE(box_.wait_for_log("[Config] DiscoveryPort changes after a restart.", 5s));
  send("set_multi_paired_keyboard:true");
  EXPECT_TRUE(config_shows("MultiPairedKeyboard", true));
  EXPECT_EQ(config()["NodeId"], node_id);
  EXPECT_EQ(config()["HideInactivePointer"], false);
}

}  // namespace
}  // namespace veldrune::testing
