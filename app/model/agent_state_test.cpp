#include "app/model/agent_state.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/testing/fakes.hpp"

namespace veldrune::app {
namespace {

using testing::fixture;

Json full_document() { return *parse_json(fixture("state-full.json")); }

// The full fixture with one member replaced (by JSON text) or, with no text, removed.
AgentState decode_with(const std::string& pointer, const char* replacement) {
  Json doc = full_document();
  Json::json_pointer where(pointer);
  if (replacement) {
    doc[where] = *parse_json(replacement);
  } else {
    doc[where.parent_pointer()].erase(where.back());
  }
  auto decoded = AgentState::from_json(doc);
  EXPECT_TRUE(decoded) << "a bad member must never fail the document";
  return decoded.value_or(AgentState());
}

TEST(AgentStateDecoding, ReadsEveryMemberOfAFullDocument) {
  auto state = AgentState::decode(fixture("state-full.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->node_id, "desk-a-1a2b3c");
  EXPECT_EQ(state->machine_name, "Desk A");
  EXPECT_EQ(state->identity, "0a1b-2c3d-4e5f-6a7b");
  EXPECT_EQ(state->monitor, "DEL-4242-SN1");
  EXPECT_TRUE(state->monitor_check);
  ASSERT_EQ(state->computers.size(), 3u);
  EXPECT_EQ(state->computers[0].ver, "1.7.9");
  EXPECT_EQ(state->computers[1].online, false);
  EXPECT_FALSE(state->computers[1].ver);
  EXPECT_EQ(state->folders.at(0).bytes, 123456789);
  EXPECT_EQ(state->folders.at(0).peers, std::vector<std::string>{"Desk B"});
  EXPECT_EQ(state->network_folders.at(0).default_path, "/home/ann/Photos");
  EXPECT_TRUE(state->peers.at(0).ssh);
  EXPECT_TRUE(state->ssh.enabled);
  EXPECT_FALSE(state->ssh.problem);
  EXPECT_EQ(state->ssh.peers.at(0).port, 22);
  EXPECT_EQ(state->results.at("0123456789ab").message, "Shared Projects.");
  EXPECT_EQ(state->account->update_emails, true);
  EXPECT_TRUE(state->permissions && !state->permissions->missing());
  EXPECT_EQ(state->site->admin->desks.at(0).waiting.at(0).id(), "new-1desk-a-1a2b3c");
  EXPECT_EQ(state->site->admin->settings->at(0).choice(), 3);
  EXPECT_EQ(state->settings_policy->settings.at("AllowSsh").locked, true);
  EXPECT_EQ(state->settings_policy->directory->user, "ann");
  EXPECT_FALSE(state->settings_sync->on);
  EXPECT_EQ(state->flash->w, 1920);
  EXPECT_EQ(state->signin->helper, "missing");
  EXPECT_FALSE(state->signin->may_type);
  EXPECT_EQ(state->update->channel, "one_click");
  EXPECT_EQ(state->shortcuts->nodes.at("desk-b-4d5e6f"), "Ctrl+Alt+2");
  EXPECT_EQ(state->clipboard_sync, true);
  EXPECT_FALSE(state->input_sharing->accept_keyboard);
  EXPECT_EQ(state->screen_layout->desk.screens.at(0).inputs.at(1).how, "deduced");
  EXPECT_FALSE(state->screen_layout->offer);
  EXPECT_EQ(state->setup->stage, "join");
  EXPECT_EQ(state->sound->choices.size(), 2u);
  EXPECT_EQ(state->transfers.at(0).line(), "Pasting report.pdf from Desk B: 33%");
}

TEST(AgentStateDecoding, OnlyMalformedTextOrANonObjectFailsTheDocument) {
  std::string full = fixture("state-full.json");
  for (std::string bad :
       {std::string(), std::string("[]"), std::string("\"state\""), std::string("null"),
        std::string("42"), full.substr(0, full.size() / 2), std::string("not json at all")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_FALSE(AgentState::decode(bad));
  }
  EXPECT_EQ(AgentState::decode("{}"), AgentState());
  EXPECT_EQ(AgentState::decode("\xEF\xBB\xBF" + full), AgentState::decode(full));
}

TEST(AgentStateDecoding, IgnoredAndUnknownKeysChangeNothing) {
  AgentState reference = *AgentState::decode(fixture("state-full.json"));
  for (const char* pointer :
       {"/os", "/monitor_identified", "/services_port", "/updated_utc", "/network",
        "/something_new", "/computers/0/relation", "/transfers/0/files_total"}) {
    SCOPED_TRACE(pointer);
    EXPECT_EQ(decode_with(pointer, R"({"changed": [1, 2]})"), reference);
  }
}

// One bad member costs only that member, and lists and maps are all or nothing.
TEST(AgentStateDecoding, EachBadMemberTakesItsDefaultAlone) {
  struct Case {
    const char* pointer;
    const char* replacement;  // nullptr removes the member
    std::function<void(const AgentState&)> check;
  };
  const AgentState::SshState default_ssh;
  const Case cases[] = {
      {"/computers/1/relation_text", nullptr,
       [](const AgentState& s) { EXPECT_TRUE(s.computers.empty()); }},
      {"/computers/0/same_monitor", R"("true")",
       [](const AgentState& s) { EXPECT_TRUE(s.computers.empty()); }},
      {"/computers/0/online", "null",
       [](const AgentState& s) { EXPECT_FALSE(s.computers.at(0).online); }},
      {"/computers/0/ver", "7", [](const AgentState& s) { EXPECT_TRUE(s.computers.empty()); }},
      {"/folders/0/files", "12.0",
       [](const AgentState& s) { EXPECT_EQ(s.folders.at(0).files, 12); }},
      {"/folders/0/bytes", "1.5", [](const AgentState& s) { EXPECT_TRUE(s.folders.empty()); }},
      {"/network_folders/0/rel", "null",
       [](const AgentState& s) { EXPECT_TRUE(s.network_folders.empty()); }},
      {"/peers/0/services", "1", [](const AgentState& s) { EXPECT_TRUE(s.peers.empty()); }},
      {"/ssh", "null", [&](const AgentState& s) { EXPECT_EQ(s.ssh, default_ssh); }},
      {"/ssh", R"("on")", [&](const AgentState& s) { EXPECT_EQ(s.ssh, default_ssh); }},
      {"/ssh/key_path", nullptr, [&](const AgentState& s) { EXPECT_EQ(s.ssh, default_ssh); }},
      {"/ssh/problem", "5", [&](const AgentState& s) { EXPECT_EQ(s.ssh, default_ssh); }},
      {"/ssh/problem", R"("No SSH server.")",
       [](const AgentState& s) { EXPECT_EQ(s.ssh.problem, "No SSH server."); }},
      {"/ssh/peers/0/port", "22.0",
       [](const AgentState& s) { EXPECT_EQ(s.ssh.peers.at(0).port, 22); }},
      {"/ssh/peers/0/port", R"("22")", [&](const AgentState& s) { EXPECT_EQ(s.ssh, default_ssh); }},
      {"/clipboard_sync", R"("true")", [](const AgentState& s) { EXPECT_FALSE(s.clipboard_sync); }},
      {"/clipboard_sync", "false", [](const AgentState& s) { EXPECT_EQ(s.clipboard_sync, false); }},
      {"/results/0123456789ab/message", nullptr,
       [](const AgentState& s) { EXPECT_TRUE(s.results.empty()); }},
      {"/results/0123456789ab/ok", nullptr,
       [](const AgentState& s) { EXPECT_TRUE(s.results.empty()); }},
      {"/results/ffffffffffff", R"({"ok": false, "message": ""})",
       [](const AgentState& s) { EXPECT_EQ(s.results.size(), 2u); }},
      {"/permissions", R"({"input_monitoring": false})",
       [](const AgentState& s) { EXPECT_TRUE(s.permissions->missing()); }},
      {"/permissions", R"({"post_events": false})",
       [](const AgentState& s) { EXPECT_FALSE(s.permissions->missing()); }},
      {"/permissions", R"({"accessibility": "no"})",
       [](const AgentState& s) { EXPECT_FALSE(s.permissions); }},
      {"/setup", "[]", [](const AgentState& s) { EXPECT_FALSE(s.setup); }},
      {"/setup", "{}", [](const AgentState& s) { EXPECT_EQ(s.setup, SetupState()); }},
      {"/setup/others", R"(["Desk B", 3])",
       [](const AgentState& s) {
         EXPECT_TRUE(s.setup->others.empty());
         EXPECT_EQ(s.setup->stage, "join");
         EXPECT_TRUE(s.setup->show);
       }},
      {"/sound/choices", R"({"a": 1})",
       [](const AgentState& s) {
         EXPECT_TRUE(s.sound->choices.empty());
         EXPECT_FALSE(s.sound->play_shared_here);
       }},
      {"/sound/choices",
       R"([{"node_id": "only-id"}, {"node_id": ""}, {"machine_name": "x"}, "desk-c",
           {"node_id": "named", "machine_name": "", "this": "yes"}])",
       [](const AgentState& s) {
         using Choice = SoundState::Choice;
         EXPECT_EQ(s.sound->choices,
                   (std::vector<Choice>{{"only-id", "only-id", false}, {"named", "", false}}));
       }},
      {"/transfers/0", "[]", [](const AgentState& s) { EXPECT_TRUE(s.transfers.empty()); }},
      {"/transfers/0", R"({"unknown": 1})",
       [](const AgentState& s) { EXPECT_EQ(s.transfers.at(0), Transfer()); }},
      {"/settings_sync", "{}", [](const AgentState& s) { EXPECT_TRUE(s.settings_sync->on); }},
      {"/settings_sync", "1", [](const AgentState& s) { EXPECT_FALSE(s.settings_sync); }},
      {"/input_sharing/share", R"("yes")",
       [](const AgentState& s) {
         EXPECT_TRUE(s.input_sharing->share);
         EXPECT_FALSE(s.input_sharing->accept_keyboard);
       }},
      {"/update", R"({"mode": null, "current": "1.0"})",
       [](const AgentState& s) {
         EXPECT_EQ(s.update->mode, "tell");
         EXPECT_EQ(s.update->channel, "none");
         EXPECT_EQ(s.update->current, "1.0");
       }},
      {"/site/pending/0/machine_name", nullptr, [](const AgentState& s) { EXPECT_FALSE(s.site); }},
      {"/site/pending/0", R"({"node_id": "n", "machine_name": "N"})",
       [](const AgentState& s) { EXPECT_EQ(s.site->pending.at(0).id(), "n"); }},
      {"/site/admin", "null", [](const AgentState& s) { EXPECT_FALSE(s.site->admin); }},
      {"/site/admin", "5", [](const AgentState& s) { EXPECT_FALSE(s.site); }},
      {"/site/admin/settings", "null",
       [](const AgentState& s) { EXPECT_FALSE(s.site->admin->settings); }},
      {"/site/admin/desks/0/members/0/this", "1",
       [](const AgentState& s) { EXPECT_FALSE(s.site); }},
      {"/site/admin_change",
       R"({"node_id": "x-1", "machine_name": "Ex", "identity": "AAAA-BBBB", "first": true,
           "locked": true, "settings": [{"key": "EnableSmartClipboard", "label": "Clipboard",
                                         "mode": "locked", "value": false}]})",
       [](const AgentState& s) {
         EXPECT_EQ(
             s.site->admin_change,
             (state::SiteAdminChange{"x-1",
                                     "Ex",
                                     "AAAA-BBBB",
                                     true,
                                     true,
                                     {{"EnableSmartClipboard", "Clipboard", "locked", false}}}));
       }},
      {"/site/admin_change", "null",
       [](const AgentState& s) { EXPECT_FALSE(s.site->admin_change); }},
      // A policy shown without the settings it would impose could be approved unseen.
      {"/site/admin_change",
       R"({"node_id": "x-1", "machine_name": "Ex", "identity": "AAAA-BBBB", "first": true,
           "locked": false})",
       [](const AgentState& s) { EXPECT_FALSE(s.site); }},
      {"/settings_policy/settings/AllowSsh", R"("locked")",
       [](const AgentState& s) {
         EXPECT_TRUE(s.settings_policy->settings.empty());
         EXPECT_EQ(s.settings_policy->directory->user, "ann");
       }},
      {"/settings_policy/settings/AllowSsh", R"({"locked": "true"})",
       [](const AgentState& s) {
         EXPECT_FALSE(s.settings_policy->settings.at("AllowSsh").locked);
       }},
      {"/flash/h", nullptr, [](const AgentState& s) { EXPECT_FALSE(s.flash); }},
      {"/flash/seq", "3.0", [](const AgentState& s) { EXPECT_EQ(s.flash->seq, 3); }},
      {"/account/update_emails", "null",
       [](const AgentState& s) { EXPECT_FALSE(s.account->update_emails); }},
      {"/account/signed_in", R"("true")",
       [](const AgentState& s) {
         EXPECT_FALSE(s.account->signed_in);
         EXPECT_EQ(s.account->email, "ann@example.org");
       }},
      {"/signin/may_type", "true",
       [](const AgentState& s) { EXPECT_EQ(s.signin->may_type, true); }},
      {"/shortcuts/nodes", R"({"a": "Ctrl+1", "b": 2})",
       [](const AgentState& s) {
         EXPECT_TRUE(s.shortcuts->nodes.empty());
         EXPECT_EQ(s.shortcuts->quick, "Ctrl+Alt+S");
       }},
      {"/screen_layout", "[]", [](const AgentState& s) { EXPECT_FALSE(s.screen_layout); }},
      {"/machine_name", "7", [](const AgentState& s) { EXPECT_EQ(s.machine_name, ""); }},
  };
  AgentState reference = *AgentState::decode(fixture("state-full.json"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + " = " + (c.replacement ? c.replacement : "(removed)"));
    AgentState state = decode_with(c.pointer, c.replacement);
    c.check(state);
    // Every other top-level member is as in the good document.
    EXPECT_EQ(state.node_id, reference.node_id);
    if (std::string(c.pointer).rfind("/screen_layout", 0) != 0) {
      EXPECT_EQ(state.screen_layout, reference.screen_layout);
    }
  }
}

TEST(AgentStateDecoding, HugeListsAndDeepNestingDecode) {
  Json doc = full_document();
  Json computer = doc["computers"][0];
  doc["computers"] = Json::array();
  doc["transfers"] = Json::array();
  for (int i = 0; i < 5000; ++i) {
    computer["node_id"] = "n" + std::to_string(i);
    doc["computers"].push_back(computer);
    doc["transfers"].push_back(i % 2 ? Json{{"offer", "o"}} : Json{{"unknown", i}});
  }
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  std::string text = doc.dump();
  // "site" a second time: the last one counts, and it is no object.
  text.insert(text.rfind('}'), R"(, "deep": )" + deep + R"(, "site": )" + deep);
  auto state = AgentState::decode(text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->computers.size(), 5000u);
  EXPECT_EQ(state->computers.back().node_id, "n4999");
  EXPECT_EQ(state->transfers.size(), 5000u);
  EXPECT_FALSE(state->site);
}

TEST(AgentStateRecords, ComputedMembers) {
  using Computer = AgentState::Computer;
  struct Online {
    std::optional<bool> online;
    bool allow_tools;
    bool is_online;
    bool remembered;
  };
  for (const Online& c : std::initializer_list<Online>{{std::nullopt, false, true, false},
                                                       {false, false, false, true},
                                                       {true, true, true, true},
                                                       {true, false, true, false}}) {
    Computer computer;
    computer.online = c.online;
    computer.allow_tools = c.allow_tools;
    EXPECT_EQ(computer.isOnline(), c.is_online);
    EXPECT_EQ(computer.remembered(), c.remembered);
  }
  Computer conflict{};
  conflict.key_conflict = true;
  EXPECT_TRUE(conflict.remembered());

  struct Target {
    std::optional<std::string> user, address;
    std::optional<std::int64_t> port;
    std::string expected;
  };
  for (const Target& c : std::initializer_list<Target>{
           {"u", "a", std::nullopt, "u@a"},
           {"u", "a", 22, "u@a"},
           {"u", "a", 2222, "u@a port 2222"},
           {std::nullopt, "a", std::nullopt, "@a"},
           {"u", "", 2222, ""},
           {"u", std::nullopt, 2222, ""},
       }) {
    AgentState::SshPeer peer;
    peer.user = c.user;
    peer.address = c.address;
    peer.port = c.port;
    EXPECT_EQ(peer.target(), c.expected);
  }

  EXPECT_FALSE(AgentState::Permissions().missing());

  struct Choice {
    const char* mode;
    bool value;
    int choice;
  };
  for (const Choice& c : std::initializer_list<Choice>{{"default", true, 1},
                                                       {"default", false, 2},
                                                       {"locked", true, 3},
                                                       {"locked", false, 4},
                                                       {"none", true, 0},
                                                       {"Default", true, 0}}) {
    AgentState::Site::Setting setting;
    setting.mode = c.mode;
    setting.value = c.value;
    EXPECT_EQ(setting.choice(), c.choice) << c.mode;
  }
}

TEST(AgentStateRecords, TransferLines) {
  struct Case {
    const char* state;
    std::int64_t total, done;
    const char* error;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"copying", 1000, 333, "", "Pasting a.txt from B: 33%"},
      {"copying", 0, 50, "", "Pasting a.txt from B: 0%"},
      {"copying", 100, 250, "", "Pasting a.txt from B: 250%"},
      {"copying", INT64_MAX, INT64_MAX, "", "Pasting a.txt from B: 100%"},
      {"failed", 10, 1, "", "Couldn't paste a.txt from B: "},
      {"failed", 10, 1, "Disk full.", "Couldn't paste a.txt from B: Disk full."},
      {"Copying", 10, 1, "", std::nullopt},
      {"done", 10, 10, "", std::nullopt},
      {"", 10, 1, "", std::nullopt},
  };
  for (const Case& c : cases) {
    Transfer transfer{"o", "B", "a.txt", c.total, c.done, c.state, c.error};
    EXPECT_EQ(transfer.line(), c.line) << c.state << " " << c.done;
  }
}

}  // namespace
}  // namespace veldrune::app
