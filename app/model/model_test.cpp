#include "app/model/model.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "app/testing/fakes.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;
using testing::fixture;
using Message = Model::Message;
using Pending = Model::Pending;

class ModelTest : public ::testing::Test {
 protected:
  ModelTest()
      : model_(Model::Seams{{root() / "state.json", root() / "config.json", root() / "agent.lock",
                             root() / "agent.quit"},
                            &commands_,
                            &hooks_,
                            &clock_,
                            nullptr}) {
    QObject::connect(&model_, &Model::changed,
                     [this](Model::Field field) { ++changes_[static_cast<int>(field)]; });
  }

  std::filesystem::path root() const { return dir_.path().toStdString(); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(root() / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  void write_state(const Json& doc) { write("state.json", doc.dump(2)); }
  int changes(Model::Field field) { return changes_[static_cast<int>(field)]; }
  // The request id of the one command line recorded last: name:{..."rid":"ID"...}.
  std::string last_request_id() {
    auto json = parse_json(commands_.lines.back().substr(commands_.lines.back().find(':') + 1));
    return json->at("rid").get<std::string>();
  }
  static Json answer(const std::string& rid, bool ok, const std::string& message) {
    return {{"results", {{rid, {{"ok", ok}, {"message", message}, {"at_utc", "x"}}}}}};
  }

  QTemporaryDir dir_;
  testing::ManualClock clock_;
  testing::RecordedCommands commands_;
  testing::RecordingHooks hooks_;
  Model model_;
  std::map<int, int> changes_;
};

TEST_F(ModelTest, PollsEverySecondAndDecodesOnlyChangedBytes) {
  model_.start(false);
  EXPECT_EQ(model_.state(), AgentState());
  write("state.json", fixture("state-full.json"));
  clock_.advance(999ms);
  EXPECT_EQ(model_.state().machine_name, "");
  clock_.advance(1ms);
  EXPECT_EQ(model_.state().machine_name, "Desk A");
  EXPECT_EQ(changes(Model::Field::state), 1);

  // The same bytes written again (a new modification time) are not decoded or published.
  write("state.json", fixture("state-full.json"));
  model_.updateState([](AgentState& s) { s.clipboard_sync = false; });  // optimistic change
  clock_.advance(3s);
  EXPECT_EQ(changes(Model::Field::state), 2);
  EXPECT_EQ(model_.state().clipboard_sync, false);
}

TEST_F(ModelTest, ADocumentThatDoesNotDecodeChangesNothing) {
  write("state.json", fixture("state-full.json"));
  model_.reload();
  std::string rid = model_.send("sync_share", {{"path", "/x"}});
  model_.setPending(Pending::folder, rid);
  model_.flash(Message::folder, "Sharing\u2026", 30s);
  AgentState before = model_.state();
  std::string full = fixture("state-full.json");
  for (std::string bad : {std::string("[]"), full.substr(0, 100), std::string("\xEF\xBB\xBF{"),
                          std::string("{}\0{}", 5)}) {
    write("state.json", bad);
    model_.reload();
    EXPECT_EQ(model_.state(), before);
    EXPECT_EQ(model_.pending(Pending::folder), rid);
    EXPECT_EQ(model_.message(Message::folder), "Sharing\u2026");
  }
  // A file that is gone keeps the state too.
  std::filesystem::remove(root() / "state.json");
  model_.reload();
  EXPECT_EQ(model_.state(), before);
  // Once a good document comes, it is taken as usual (its results answer the pending id).
  Json good = answer(rid, true, "Shared x.");
  good["machine_name"] = "Desk A again";
  write_state(good);
  model_.reload();
  EXPECT_EQ(model_.state().machine_name, "Desk A again");
  EXPECT_EQ(model_.message(Message::folder), "Shared x.");
}

TEST_F(ModelTest, ConfigSettingsFollowTheFileAndAnnounceOnlyChanges) {
  model_.reload();
  EXPECT_EQ(model_.settings(), EngineSettings());
  write("config.json",
        "\xEF\xBB\xBF"
        R"({"EnableSmartClipboard": false})");
  model_.reload();
  EXPECT_FALSE(model_.settings().clipboard);
  EXPECT_EQ(changes(Model::Field::settings), 1);
  // Other bytes, same settings: nothing to redraw.
  write("config.json", R"({"EnableSmartClipboard": false, "Unknown": 1})");
  model_.reload();
  EXPECT_EQ(changes(Model::Field::settings), 1);
  // A file that is gone keeps the last settings; one that is not JSON gives the defaults.
  std::filesystem::remove(root() / "config.json");
  model_.reload();
  EXPECT_FALSE(model_.settings().clipboard);
  write("config.json", "{broken");
  model_.reload();
  EXPECT_EQ(model_.settings(), EngineSettings());
}

TEST_F(ModelTest, AnswersShowOnceAndClearAfterTheirTime) {
  struct Case {
    Pending family;
    Message message;
    bool ok;
    std::chrono::seconds shown;  // 0: not shown at all
  };
  const Case cases[] = {
      {Pending::folder, Message::folder, false, 6s},
      {Pending::ssh, Message::ssh, true, 6s},
      {Pending::computer, Message::computer, true, 6s},
      {Pending::layout, Message::layout, false, 6s},
      {Pending::backup, Message::backup, true, 12s},
      {Pending::deskSetting, Message::deskSetting, true, 6s},
      {Pending::desk, Message::desk, false, 6s},
      {Pending::deskAdmin, Message::deskAdmin, true, 6s},
      {Pending::updateEmails, Message::updateEmails, false, 12s},
      {Pending::updateEmails, Message::updateEmails, true, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.family));
    std::string rid = model_.send("word", Json::object());
    model_.setPending(c.family, rid);
    model_.flash(c.message, "Working\u2026", 30s);
    model_.setLayoutDraft(Model::Positions{{"k", {1, 2}}});
    Json doc = answer(rid, c.ok, "Answer " + rid + ".");
    write_state(doc);
    model_.reload();
    EXPECT_FALSE(model_.pending(c.family));
    if (c.shown == 0s) {
      EXPECT_FALSE(model_.message(c.message));
      continue;
    }
    EXPECT_EQ(model_.message(c.message), "Answer " + rid + ".");
    EXPECT_EQ(model_.layoutDraft().has_value(), c.family != Pending::layout);
    // The answer stays in later documents but is shown only once.
    doc["machine_name"] = "changed";
    write_state(doc);
    model_.reload();
    clock_.advance(c.shown - 1ms);
    EXPECT_EQ(model_.message(c.message), "Answer " + rid + ".");
    clock_.advance(1ms);
    EXPECT_FALSE(model_.message(c.message));
    clock_.advance(30s);  // the old progress text's clearing touches nothing
    EXPECT_FALSE(model_.message(c.message));
  }
}

TEST_F(ModelTest, OnlyTheNewestCommandOfAFamilyIsAnswered) {
  std::string first = model_.send("sync_share", {{"path", "/a"}});
  model_.setPending(Pending::folder, first);
  std::string second = model_.send("sync_share", {{"path", "/b"}});
  model_.setPending(Pending::folder, second);
  write_state(answer(first, true, "Shared a."));
  model_.reload();
  EXPECT_FALSE(model_.message(Message::folder));
  EXPECT_EQ(model_.pending(Pending::folder), second);
  write_state(answer(second, true, "Shared b."));
  model_.reload();
  EXPECT_EQ(model_.message(Message::folder), "Shared b.");
  // Results for ids nobody waits for, and a results map that fails, change nothing.
  Json unknown = answer("ffffffffffff", false, "Unknown.");
  unknown["results"]["0123456789ab"] = {{"ok", true}};
  write_state(unknown);
  model_.reload();
  EXPECT_EQ(model_.message(Message::folder), "Shared b.");
}

// A switch or choice shown at once keeps the person's click over documents the engine wrote
// before it read the command (the poll may read them after the click), and follows the engine
// after: plain lines and requests alike.
TEST_F(ModelTest, AClickOutlastsDocumentsWrittenBeforeTheEngineReadItsCommand) {
  struct Switch {
    const char* name;
    std::function<void(Model&, bool)> click;
    std::function<bool(const AgentState&)> shown;
    std::function<void(Json&, bool)> engine_has;
  };
  const Switch switches[] = {
      {"keyboard",
       [](Model& m, bool on) { m.setInputSharing(std::nullopt, std::nullopt, on, std::nullopt); },
       [](const AgentState& s) { return s.input_sharing->accept_keyboard; },
       [](Json& doc, bool on) { doc["input_sharing"]["accept_keyboard"] = on; }},
      {"clipboard", [](Model& m, bool on) { m.setClipboardSync(on); },
       [](const AgentState& s) { return *s.clipboard_sync; },
       [](Json& doc, bool on) { doc["clipboard_sync"] = on; }},
      {"shortcuts", [](Model& m, bool on) { m.setShortcutsEnabled(on); },
       [](const AgentState& s) { return s.shortcuts->enabled; },
       [](Json& doc, bool on) { doc["shortcuts"]["enabled"] = on; }},
      {"settings sync (a request)", [](Model& m, bool on) { m.setSettingsSync(on); },
       [](const AgentState& s) { return s.settings_sync->on; },
       [](Json& doc, bool on) { doc["settings_sync"]["on"] = on; }},
      {"update e-mails (a request with an answer)",
       [](Model& m, bool on) { m.setUpdateEmails(on); },
       [](const AgentState& s) { return *s.account->update_emails; },
       [](Json& doc, bool on) { doc["account"]["update_emails"] = on; }},
      {"a desk setting always on or off",
       [](Model& m, bool on) { m.setDeskSetting("EnableSmartClipboard", on ? 3 : 4); },
       [](const AgentState& s) { return s.site->admin->settings->front().value; },
       [](Json& doc, bool on) { doc["site"]["admin"]["settings"][0]["value"] = on; }},
  };
  commands_.hand_over_later = true;
  for (const Switch& the : switches) {
    SCOPED_TRACE(the.name);
    Json doc = *parse_json(fixture("state-full.json"));
    int serial = 0;
    // A document the engine writes: its own value, and a name that tells documents apart.
    auto engine_writes = [&](bool on) {
      the.engine_has(doc, on);
      doc["machine_name"] = "document " + std::to_string(++serial);
      write_state(doc);
    };
    auto read = [&] {
      model_.reload();
      EXPECT_EQ(model_.state().machine_name, "document " + std::to_string(serial));
      return the.shown(model_.state());
    };
    engine_writes(true);
    ASSERT_TRUE(read());

    the.click(model_, false);
    EXPECT_FALSE(the.shown(model_.state()));
    // Written before the click, read while the line is on its way: the rest of it is taken.
    engine_writes(true);
    EXPECT_FALSE(read());
    // Still on disk when the line reached the engine: written before the engine read it.
    engine_writes(true);
    commands_.hand_over();
    EXPECT_FALSE(read());
    // Written after: the engine's answer, and from then on whatever the engine says.
    engine_writes(false);
    EXPECT_FALSE(read());
    engine_writes(true);
    EXPECT_TRUE(read());

    // Off and on again quickly: a document written between the two lines does not undo the
    // second click, and a refusal (a document after the last line that keeps the old value)
    // stands.
    the.click(model_, false);
    the.click(model_, true);
    commands_.hand_over();
    engine_writes(false);
    EXPECT_TRUE(read());
    commands_.hand_over();
    engine_writes(false);
    EXPECT_FALSE(read());
    EXPECT_TRUE(commands_.on_the_way.empty());
  }
}

TEST_F(ModelTest, ANewerFlashIsNotClearedByAnOlderOne) {
  model_.flash(Message::layout, "Saving\u2026", 30s);
  clock_.advance(10s);
  model_.flash(Message::layout, "The screen layout was not saved.", 30s);
  clock_.advance(20s);  // the progress text's schedule ends here and leaves the newer text
  EXPECT_EQ(model_.message(Message::layout), "The screen layout was not saved.");
  clock_.advance(10s);
  EXPECT_FALSE(model_.message(Message::layout));
  // The same text flashed twice is cleared when the first schedule ends.
  model_.flash(Message::ssh, "Copied.", 6s);
  clock_.advance(3s);
  model_.flash(Message::ssh, "Copied.", 6s);
  clock_.advance(3s);
  EXPECT_FALSE(model_.message(Message::ssh));
}

TEST_F(ModelTest, SendAddsARequestIdReplacingTheCallers) {
  std::string rid = model_.send("sync_share", {{"path", "/x"}, {"rid", "mine"}});
  ASSERT_EQ(commands_.lines.size(), 1u);
  EXPECT_EQ(commands_.lines[0], R"(sync_share:{"path":"/x","rid":")" + rid + R"("})");
  EXPECT_EQ(Model::commandLine("set_shortcuts", {{"enabled", false}}),
            R"(set_shortcuts:{"enabled":false})");
}

TEST_F(ModelTest, TheWizardOpensOnceEachTimeTheEngineAsks) {
  int shown = 0;
  bool visible = false;
  model_.setWizardHost([&] { return visible; }, [&] { ++shown; });
  model_.start(true);
  auto document = [&](std::optional<bool> show, int serial) {
    Json doc = {{"machine_name", std::to_string(serial)}};
    if (show) doc["setup"] = {{"show", *show}};
    write_state(doc);
    model_.reload();
  };
  document(true, 1);
  document(true, 2);
  document(true, 3);
  EXPECT_EQ(shown, 1);
  document(std::nullopt, 4);
  document(true, 5);
  EXPECT_EQ(shown, 2);
  document(false, 6);
  visible = true;
  document(true, 7);
  EXPECT_EQ(shown, 2);
  visible = false;
  document(true, 8);
  EXPECT_EQ(shown, 2);
}

TEST_F(ModelTest, ASnapshotModelNeverOpensTheWizard) {
  int shown = 0;
  model_.setWizardHost([] { return false; }, [&] { ++shown; });
  model_.start(false);
  write_state({{"setup", {{"show", true}}}});
  model_.reload();
  EXPECT_EQ(shown, 0);
}

TEST_F(ModelTest, OfferedFoldersGetTheirDefaultPathOnce) {
  model_.setJoinPath("f2", "/chosen");
  write("state.json", fixture("state-full.json"));
  model_.reload();
  EXPECT_EQ(model_.joinPaths().at("f2"), "/chosen");
  write_state({{"network_folders",
                {{{"id", "f3"},
                  {"label", "L"},
                  {"rel", "r"},
                  {"from", "B"},
                  {"default_path", "/home/ann/L"}}}}});
  model_.reload();
  EXPECT_EQ(model_.joinPaths().at("f3"), "/home/ann/L");
  EXPECT_EQ(model_.joinPaths().at("f2"), "/chosen");
}

TEST_F(ModelTest, RecoveredFilesAreNoticedWithoutANewDocument) {
  auto recovered = root() / "Recovered files";
  write_state({{"recovered_path", recovered.string()}});
  model_.reload();
  EXPECT_FALSE(model_.hasRecoveredFiles());
  std::filesystem::create_directories(recovered);
  std::ofstream(recovered / ".DS_Store") << "x";
  model_.reload();
  EXPECT_FALSE(model_.hasRecoveredFiles());
  std::ofstream(recovered / "notes.txt") << "x";
  model_.reload();
  EXPECT_TRUE(model_.hasRecoveredFiles());
  EXPECT_EQ(changes(Model::Field::hasRecoveredFiles), 1);
  EXPECT_FALSE(Model::hasFiles(""));
}

TEST_F(ModelTest, UpdatingEndsWhenRefusedOrWhenNoRestartCame) {
  Json can_update = {
      {"update", {{"channel", "one_click"}, {"settable", true}, {"available", true}}}};
  write_state(can_update);
  model_.reload();
  model_.updateNow();
  EXPECT_TRUE(model_.updating());
  EXPECT_EQ(commands_.lines.back(), "update_now");
  clock_.advance(Model::kUpdateWait - 1s);
  EXPECT_TRUE(model_.updating());
  clock_.advance(1s);
  EXPECT_FALSE(model_.updating());

  // A second try gets its own full wait.
  model_.updateNow();
  clock_.advance(Model::kUpdateWait - 1s);
  model_.updateNow();
  clock_.advance(2s);
  EXPECT_TRUE(model_.updating());

  // A copy that cannot update itself refuses: the flag ends at the next pass.
  write_state({{"update", {{"channel", "store"}, {"settable", false}}}});
  model_.reload();
  EXPECT_FALSE(model_.updating());
}

TEST_F(ModelTest, PortCommandsNameTheComputerByNodeId) {
  DeskScreen::Input input;
  input.code = 17;
  model_.setPort("desk-b-4d5e6f", "Desk B", input);
  EXPECT_EQ(commands_.lines.back(),
            R"(port_set:{"code":"17","id":"desk-b-4d5e6f","rid":")" + last_request_id() + R"("})");
  EXPECT_EQ(model_.pending(Pending::layout), last_request_id());
  EXPECT_EQ(model_.message(Message::layout), "Saving\u2026");
  model_.clearPort("desk-b-4d5e6f");
  EXPECT_EQ(commands_.lines.back(),
            R"(port_set:{"code":"0","id":"desk-b-4d5e6f","rid":")" + last_request_id() + R"("})");
}

TEST_F(ModelTest, NamesFlashesAndSignInFollowTheDocument) {
  EXPECT_EQ(model_.machineName(), "test-host");
  hooks_.host.clear();
  EXPECT_EQ(model_.machineName(), "This computer");

  std::vector<std::optional<AgentState::Flash>> flashes;
  model_.setFlashHandler([&](const auto& flash) { flashes.push_back(flash); });
  model_.setShowingSignIn(true);
  write_state({{"flash", {{"seq", 1}, {"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}}},
               {"account", {{"signed_in", false}}}});
  model_.reload();
  EXPECT_TRUE(model_.showingSignIn());
  write("state.json", fixture("state-full.json"));
  model_.reload();
  EXPECT_EQ(model_.machineName(), "Desk A");
  EXPECT_FALSE(model_.showingSignIn());
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_EQ(flashes[0]->seq, 1);
  EXPECT_EQ(flashes[1]->seq, 3);
}

}  // namespace
}  // namespace veldrune::app
