// The Computers pane against small state documents: its lists, notes and footers, and what
// its switches and buttons send.
#include "app/panes/computers_pane.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

using Computer = AgentState::Computer;

Json computer(const std::string& id, Json extra = Json::object()) {
  Json c = {{"node_id", id},
            {"machine_name", id},
            {"address", "192.0.2.1"},
            {"same_monitor", false},
            {"relation_text", "Nothing shared"},
            {"identity", "AAAA-BBBB"},
            {"allow_tools", false},
            {"approved_same_monitor", false},
            {"key_conflict", false}};
  c.update(extra);
  return c;
}

class ComputersPaneTest : public testing::ModelFixture {
 protected:
  ComputersPaneTest() {
    set_confirmer([this](QWidget*, const Confirmation& q) {
      asked_.push_back(q.title.toStdString());
      return answer_;
    });
  }
  ~ComputersPaneTest() override { set_confirmer(nullptr); }

  void computers(Json list, const std::function<void(Json&)>& more = nullptr) {
    load([&](Json& doc) {
      doc["computers"] = list;
      if (more) more(doc);
    });
  }
  // The names of the computers shown in a group, in their order.
  static std::vector<std::string> names(const SectionGroup* group) {
    std::vector<std::string> out;
    for (FormSection* section : group->sections()) {
      out.push_back(section->findChild<ComputerRows*>()->row()->title()->text().toStdString());
    }
    return out;
  }
  static std::vector<std::string> names(const FormSection* section) {
    std::vector<std::string> out;
    for (int i = 0; i < section->rows()->count(); ++i) {
      auto* rows = qobject_cast<ComputerRows*>(section->rows()->itemAt(i)->widget());
      if (rows != nullptr) out.push_back(rows->row()->title()->text().toStdString());
    }
    return out;
  }
  ComputerRows* rows_of(ComputersPane& pane, const std::string& name) {
    for (ComputerRows* rows : pane.findChildren<ComputerRows*>()) {
      if (rows->isVisibleTo(&pane) && rows->row()->title()->text().toStdString() == name) {
        return rows;
      }
    }
    return nullptr;
  }

  std::vector<std::string> asked_;
  bool answer_ = false;
};

TEST(ComputerTexts, NotesLabelsAndJoining) {
  EXPECT_EQ(joined({"", "Mac", "", "ID 1", ""}), "Mac \u00B7 ID 1");
  EXPECT_EQ(joined({"", ""}), "");
  const std::vector<std::pair<std::optional<std::string>, std::string>> labels = {
      {"windows", "Windows"}, {"macos", "Mac"}, {"linux", "Linux"},
      {"Windows", ""},        {"", ""},         {std::nullopt, ""}};
  for (const auto& [os, label] : labels) EXPECT_EQ(osLabel(os), label) << os.value_or("none");

  struct NoteCase {
    std::string relation;
    std::optional<bool> online;
    bool conflict;
    std::string note;
  };
  const std::vector<NoteCase> notes = {
      {"On this monitor (group ID)", std::nullopt, false, "group ID"},
      {"On this monitor (set by you)", true, false, "set by you"},
      {"On this monitor", true, false, ""},
      {"Another monitor", true, false, ""},
      {"Nothing shared", true, false, ""},
      {"Folders and SSH allowed", true, false, ""},
      {"Failed the monitor check", true, false, "failed the monitor check"},
      {"Failed the monitor check", false, false, ""},
      {"Failed the monitor check", true, true, ""},
      {"", true, false, ""},
      {"On this monitor (", true, false, "on this monitor ("},
  };
  for (const NoteCase& c : notes) {
    Computer computer;
    computer.relation_text = c.relation;
    computer.online = c.online;
    computer.key_conflict = c.conflict;
    EXPECT_EQ(computerNote(computer), c.note) << c.relation;
  }

  Computer older;
  EXPECT_EQ(olderNote(older), "");
  older.outdated = true;
  EXPECT_EQ(olderNote(older), "Runs an older Veldrune");
  older.ver = "";
  EXPECT_EQ(olderNote(older), "Runs an older Veldrune");
  older.ver = "2.0.1";
  EXPECT_EQ(olderNote(older), "Runs an older Veldrune (2.0.1)");
}

struct LayoutCase {
  std::string name;
  Json computers;
  bool expanded;
  std::vector<std::string> onMonitor;
  bool othersShown;
  std::vector<std::string> others;
  std::optional<std::string> othersFooter;
  std::vector<std::string> offline;
  std::optional<std::string> offlineFooter;
};

TEST_F(ComputersPaneTest, ListsFootersAndTheOthersHeader) {
  const std::string none = "Nothing is shared until both computers allow it.";
  const std::vector<LayoutCase> cases = {
      {"no computers", Json::array(), false, {}, false, {}, std::nullopt, {}, std::nullopt},
      {"one of each, collapsed",
       Json::array({computer("m", {{"same_monitor", true}}), computer("o"),
                    computer("x", {{"online", false}, {"same_monitor", true}})}),
       false,
       {"m"},
       true,
       {},
       none,
       {"x"},
       std::nullopt},
      {"expanded, two others",
       Json::array({computer("o1"), computer("m", {{"same_monitor", true}}), computer("o2")}),
       true,
       {"m"},
       true,
       {"o1", "o2"},
       none,
       {},
       std::nullopt},
      {"offline only",
       Json::array({computer("x1", {{"online", false}}), computer("x2", {{"online", false}})}),
       true,
       {},
       false,
       {},
       std::nullopt,
       {"x1", "x2"},
       std::nullopt},
  };
  ComputersPane pane(model_);
  pane.resize(700, 900);
  pane.show();
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    model_.setOthersExpanded(c.expanded);
    computers(c.computers);
    EXPECT_EQ(names(pane.monitorSection()), c.onMonitor);
    EXPECT_EQ(shows(pane.othersGroup()), c.othersShown);
    EXPECT_EQ(names(pane.othersGroup()), c.others);
    auto footer = [](StatusFooter* f) {
      return shows(f) ? std::optional<std::string>(f->text().toStdString()) : std::nullopt;
    };
    if (c.othersShown) {
      EXPECT_EQ(footer(pane.othersGroup()->footer()), c.othersFooter);
    }
    EXPECT_EQ(names(pane.offlineGroup()), c.offline);
    EXPECT_EQ(shows(pane.offlineGroup()), !c.offline.empty());
    EXPECT_EQ(footer(pane.offlineGroup()->footer()), c.offlineFooter);
    // "None found." and nothing else in an empty monitor section.
    bool none_found = false;
    for (FormRow* row : pane.monitorSection()->findChildren<FormRow*>()) {
      if (shows(row) && row->line(0) && row->line(0)->text() == "None found.") none_found = true;
    }
    EXPECT_EQ(none_found, c.onMonitor.empty());
  }

  // The header counts only the other online computers, and toggles the list.
  computers(Json::array({computer("o1"), computer("o2"), computer("m", {{"same_monitor", true}}),
                         computer("x", {{"online", false}})}));
  model_.setOthersExpanded(false);
  EXPECT_EQ(pane.othersHeader()->accessibleName(), "Other computers 2");
  EXPECT_EQ(pane.othersHeader()->toolTip(), "Show");
  pane.othersHeader()->click();
  EXPECT_TRUE(model_.othersExpanded());
  EXPECT_EQ(pane.othersHeader()->toolTip(), "Hide");
  EXPECT_EQ(names(pane.othersGroup()), (std::vector<std::string>{"o1", "o2"}));

  // With others online, the message shows under them and not under the offline ones.
  model_.flash(Model::Message::computer, "Saving\u2026", Model::kProgressTime);
  EXPECT_EQ(pane.othersGroup()->footer()->text(), "Saving\u2026");
  EXPECT_FALSE(shows(pane.offlineGroup()->footer()));
  computers(Json::array({computer("x", {{"online", false}})}));
  EXPECT_TRUE(shows(pane.offlineGroup()->footer()));
  EXPECT_EQ(pane.offlineGroup()->footer()->text(), "Saving\u2026");
}

TEST_F(ComputersPaneTest, RowsShowTheirLinesAndOnlyTheirActions) {
  computers(Json::array({computer("m", {{"same_monitor", true},
                                        {"os", "linux"},
                                        {"relation_text", "On this monitor (set by you)"},
                                        {"outdated", true},
                                        {"ver", "1.2"},
                                        {"key_conflict", true}}),
                         computer("k", {{"key_conflict", true}, {"os", "windows"}}),
                         computer("r", {{"allow_tools", true}, {"check_again", true}}),
                         computer("plain")}));
  model_.setOthersExpanded(true);
  ComputersPane pane(model_);
  pane.show();
  struct RowCase {
    std::string name;
    std::vector<std::string> lines;
    bool check, forgetAsking, forgetNow, toggles;
  };
  const std::vector<RowCase> cases = {
      {"m", {"Linux \u00B7 192.0.2.1", "Runs an older Veldrune (1.2)"}, false, false, false, false},
      {"k",
       {"Windows \u00B7 192.0.2.1 \u00B7 ID AAAA-BBBB",
        "Identity changed. Forget it to trust it again."},
       false,
       false,
       true,
       false},
      {"r", {"192.0.2.1 \u00B7 ID AAAA-BBBB"}, true, true, false, true},
      {"plain", {"192.0.2.1 \u00B7 ID AAAA-BBBB"}, false, false, false, true},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    ComputerRows* rows = rows_of(pane, c.name);
    ASSERT_NE(rows, nullptr);
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < rows->row()->lineCount(); ++i) {
      lines.push_back(rows->row()->line(i)->text().toStdString());
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(shows(rows->checkAgain()), c.check);
    EXPECT_EQ(shows(rows->forgetAsking()), c.forgetAsking);
    EXPECT_EQ(shows(rows->forgetNow()), c.forgetNow);
    EXPECT_EQ(rows->tools() != nullptr && shows(rows->tools()), c.toggles);
  }
  // Assistive technologies get each row as one element named by its texts.
  EXPECT_EQ(rows_of(pane, "plain")->row()->accessibleName(),
            "plain, 192.0.2.1 \u00B7 ID AAAA-BBBB");

  // An identity that changed is forgotten at once, without a question.
  rows_of(pane, "k")->forgetNow()->click();
  EXPECT_EQ(sent(), std::vector<std::string>{R"(peer_forget:{"id":"k","rid":"RID"})"});
  EXPECT_TRUE(asked_.empty());
}

TEST_F(ComputersPaneTest, TrustSwitchesSendTheOtherGrantAsItIsAndAskFirstForTheMonitor) {
  computers(Json::array(
      {computer("desk",
                {{"machine_name", "Desk"}, {"allow_tools", true}, {"approved_same_monitor", true}}),
       computer("lap", {{"machine_name", "Laptop"}})}));
  model_.setOthersExpanded(true);
  ComputersPane pane(model_);
  pane.show();
  ComputerRows* desk = rows_of(pane, "Desk");
  ComputerRows* lap = rows_of(pane, "Laptop");

  desk->tools()->toggle()->click();
  EXPECT_EQ(sent(),
            std::vector<std::string>{
                R"(peer_trust:{"id":"desk","monitor":"true","rid":"RID","tools":"false"})"});
  EXPECT_TRUE(desk->tools()->toggle()->isOn());  // until the engine says otherwise
  EXPECT_EQ(pane.othersGroup()->footer()->text(), "Saving\u2026");

  desk->monitor()->toggle()->click();
  EXPECT_EQ(sent(),
            std::vector<std::string>{
                R"(peer_trust:{"id":"desk","monitor":"false","rid":"RID","tools":"true"})"});

  // Turning "Uses this monitor" on asks; dismissed, nothing goes.
  answer_ = false;
  lap->monitor()->toggle()->click();
  EXPECT_EQ(asked_, std::vector<std::string>{"Does Laptop use this monitor?"});
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(lap->monitor()->toggle()->isOn());
  answer_ = true;
  lap->monitor()->toggle()->click();
  EXPECT_EQ(sent(), std::vector<std::string>{
                        R"(peer_trust:{"id":"lap","monitor":"true","rid":"RID","tools":"true"})"});

  // Forget… asks with the name; only the answer sends.
  computers(Json::array({computer("lap", {{"machine_name", "Laptop"}, {"allow_tools", true}})}));
  asked_.clear();
  answer_ = false;
  rows_of(pane, "Laptop")->forgetAsking()->click();
  EXPECT_EQ(asked_, std::vector<std::string>{"Forget Laptop?"});
  EXPECT_TRUE(sent().empty());
  answer_ = true;
  rows_of(pane, "Laptop")->forgetAsking()->click();
  EXPECT_EQ(sent(), std::vector<std::string>{R"(peer_forget:{"id":"lap","rid":"RID"})"});
}

TEST_F(ComputersPaneTest, RowsStayInPlaceAndKeepFocusAcrossDocuments) {
  model_.setOthersExpanded(true);
  computers(Json::array({computer("a"), computer("b")}));
  ComputersPane pane(model_);
  pane.show();
  QApplication::setActiveWindow(&pane);
  ComputerRows* b = rows_of(pane, "b");
  b->tools()->toggle()->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), b->tools()->toggle());

  computers(Json::array({computer("c"), computer("b", {{"allow_tools", true}}), computer("a")}));
  EXPECT_EQ(rows_of(pane, "b"), b);
  EXPECT_TRUE(b->tools()->toggle()->isOn());
  EXPECT_EQ(QApplication::focusWidget(), b->tools()->toggle());
  EXPECT_EQ(names(pane.othersGroup()), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(ComputersPaneTest, AnAnswerForAComputerOnThisMonitorShowsWhenNoOtherIsListed) {
  computers(Json::array({computer("m", {{"same_monitor", true}, {"check_again", true}})}));
  ComputersPane pane(model_);
  pane.show();
  rows_of(pane, "m")->checkAgain()->click();
  EXPECT_EQ(sent(), std::vector<std::string>{R"(peer_check:{"id":"m","rid":"RID"})"});
  EXPECT_TRUE(shows(pane.monitorSection()->footer()));
  EXPECT_EQ(pane.monitorSection()->footer()->text(), "Checking\u2026");
  // With another computer listed, the answer goes under it instead.
  computers(Json::array({computer("m", {{"same_monitor", true}}), computer("o")}));
  EXPECT_FALSE(shows(pane.monitorSection()->footer()));
}

TEST_F(ComputersPaneTest, ThePermissionRowSaysWhatThisDesktopLacks) {
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {Json{{"accessibility", false}, {"input_monitoring", false}},
       "Veldrune needs a connection to the X display and the XInput 2.2 extension on this "
       "computer."},
      {Json{{"accessibility", true}, {"input_monitoring", false}},
       "Veldrune needs the XInput 2.2 extension on this computer."},
      {Json{{"accessibility", false}},
       "Veldrune needs a connection to the X display on this computer."},
      {Json::object(), std::nullopt},
      {Json{{"post_events", false}}, std::nullopt},
      {Json(), std::nullopt},  // no section
  };
  ComputersPane pane(model_);
  pane.show();
  FormRow* row = pane.findChild<FormRow*>("permissions");
  for (const auto& [permissions, line] : cases) {
    SCOPED_TRACE(permissions.dump());
    computers(Json::array(), [&](Json& doc) {
      if (permissions.is_null()) {
        doc.erase("permissions");
      } else {
        doc["permissions"] = permissions;
      }
    });
    EXPECT_EQ(shows(row), line.has_value());
    if (line) {
      EXPECT_EQ(row->line(0)->text().toStdString(), *line);
    }
  }
  sent();
  row->findChild<QPushButton*>()->click();
  EXPECT_EQ(sent(), std::vector<std::string>{"request_permissions"});
}

}  // namespace
}  // namespace veldrune::app
