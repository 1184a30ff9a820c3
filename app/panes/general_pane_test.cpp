// The General pane and its update sections: which sections show for each state, what the
// update rows say per channel, and what each control sends (restore only after confirming).
#include "app/panes/general_pane.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "app/panes/account_section.hpp"
#include "app/panes/form.hpp"
#include "app/panes/update_sections.hpp"
#include "app/testing/model_fixture.hpp"
#include "app/testing/widgets.hpp"

namespace veldrune::app {
namespace {

TEST(UpdateTexts, SeenAtAndHintFollowTheUpdateAndItsChannel) {
  struct SeenCase {
    std::string from;
    std::optional<QString> line;
  };
  for (const SeenCase& c : std::vector<SeenCase>{
           {"", std::nullopt},
           {kDownloadDomain, std::nullopt},
           {"Office PC", QString("Office PC already has it.")},
       }) {
    AgentState::Update update;
    update.from = c.from;
    EXPECT_EQ(UpdateSection::seenAt(update), c.line) << c.from;
  }
  struct HintCase {
    std::string channel;
    bool updating;
    std::optional<QString> hint;
  };
  for (const HintCase& c : std::vector<HintCase>{
           {"one_click", false, std::nullopt},
           {"one_click", true, QString("Updating\u2026 Veldrune restarts in a moment.")},
           {"store", false, QString("The Microsoft Store brings it.")},
           {"system", false, QString("Your system's software updates bring it.")},
           {"flatpak", true, QString("Run flatpak update.")},
           {"app_installer", false, std::nullopt},
           {"", false, std::nullopt},
           {"Store", false, std::nullopt},
       }) {
    EXPECT_EQ(UpdateSection::hint(c.channel, c.updating), c.hint) << c.channel;
  }
}

TEST(GeneralTexts, BackupNameAndApprovalText) {
  EXPECT_EQ(GeneralPane::backupName(QDate(2026, 3, 7)), "Veldrune settings 2026-03-07.json");
  const QString last = " You'll see whether it worked after the next sign-out.";
  EXPECT_FALSE(GeneralPane::approvalText(false).endsWith(last));
  EXPECT_EQ(GeneralPane::approvalText(std::nullopt), GeneralPane::approvalText(false) + last);
}

class GeneralPaneTest : public testing::ModelFixture {
 protected:
  void open(const std::function<void(Json&)>& edit = nullptr) {
    load(edit);
    pane = std::make_unique<GeneralPane>(model_);
    pane->show();
  }
  std::unique_ptr<GeneralPane> pane;
};

TEST_F(GeneralPaneTest, SectionsComeAndGoWithTheState) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    bool update, choice, sync, signin, setup;
  };
  const std::vector<Case> cases = {
      {"the full document", nullptr, true, true, true, true, true},
      {"no update, sync, sign-in or setup",
       [](Json& d) {
         for (const char* key : {"update", "settings_sync", "signin", "setup"}) d.erase(key);
       },
       false, false, false, false, false},
      {"nothing available, still settable", [](Json& d) { d["update"]["available"] = false; },
       false, true, true, true, true},
      {"available, not settable", [](Json& d) { d["update"]["settable"] = false; }, true, false,
       true, true, true},
      {"sign-in not available", [](Json& d) { d["signin"]["available"] = false; }, true, true, true,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.edit);
    EXPECT_EQ(pane->updateSection()->isVisible(), c.update);
    EXPECT_EQ(pane->updatesChoice()->isVisible(), c.choice);
    EXPECT_EQ(pane->syncSection()->isVisible(), c.sync);
    EXPECT_EQ(pane->signinSection()->isVisible(), c.signin);
    EXPECT_EQ(pane->setupSection()->isVisible(), c.setup);
    EXPECT_TRUE(pane->aboutRow()->isVisible());
    if (c.update && c.choice) {
      EXPECT_LT(pane->indexOf(pane->updateSection()), pane->indexOf(pane->updatesChoice()));
    }
  }
}

TEST_F(GeneralPaneTest, TheHelperBlockFollowsTheSwitchTheHelperAndWhetherItMayType) {
  struct Case {
    std::string name;
    bool on;
    std::string helper;
    Json may_type;
    bool ready, approval, remove;
  };
  const std::vector<Case> cases = {
      {"on, missing helper", true, "missing", nullptr, false, false, false},
      {"off, installed", false, "installed", true, false, false, true},
      {"on, installed, may type", true, "installed", true, true, false, true},
      {"on, installed, may not type", true, "installed", false, false, true, true},
      {"on, installed, not known yet", true, "installed", nullptr, false, true, true},
      {"on, running", true, "running", nullptr, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open([&](Json& d) {
      d["signin"]["on"] = c.on;
      d["signin"]["helper"] = c.helper;
      d["signin"]["may_type"] = c.may_type;
    });
    EXPECT_EQ(pane->readyRow()->isVisible(), c.ready);
    EXPECT_EQ(pane->helperRow()->isVisible(), c.approval);
    EXPECT_EQ(pane->removeRow()->isVisible(), c.remove);
    EXPECT_EQ(pane->signinToggle()->toggle()->isOn(), c.on);
    if (c.approval) {
      EXPECT_EQ(pane->helperRow()->line(0)->text(),
                GeneralPane::approvalText(c.may_type.is_null() ? std::nullopt
                                                               : std::optional<bool>(false)));
    }
  }
}

TEST_F(GeneralPaneTest, ALockedSignInSwitchIsDisabledAndSaysSo) {
  open([](Json& d) {
    d["settings_policy"]["settings"]["SignInScreen"] = {{"value", false}, {"locked", true}};
  });
  EXPECT_TRUE(pane->managedNote()->isVisible());
  EXPECT_FALSE(pane->signinToggle()->toggle()->isEnabled());
  ASSERT_EQ(pane->signinToggle()->lineCount(), 2u);
  EXPECT_EQ(pane->signinToggle()->line(1)->text(), "Set by your administrator");

  open();
  EXPECT_FALSE(pane->managedNote()->isVisible());
  EXPECT_TRUE(pane->signinToggle()->toggle()->isEnabled());
  // While the helper's script runs the switch waits for it.
  QTest::mouseClick(pane->signinToggle()->toggle(), Qt::LeftButton);
  EXPECT_EQ(hooks_.calls.back(), "helper install");
  EXPECT_FALSE(pane->signinToggle()->toggle()->isEnabled());
  hooks_.finish_helper(HelperRun::ok);
  EXPECT_TRUE(pane->signinToggle()->toggle()->isEnabled());
  EXPECT_EQ(commands_.lines, std::vector<std::string>{"set_sign_in_screen:true"});
  EXPECT_FALSE(pane->signinToggle()->toggle()->isOn());  // until the engine says so
}

TEST_F(GeneralPaneTest, EachControlSendsItsOneCommand) {
  open();
  struct Case {
    std::string name;
    std::function<void()> act;
    std::vector<std::string> lines;  // request ids cut off after "rid"
    std::function<bool()> shown;
  };
  auto cut = [](const std::string& line) { return line.substr(0, line.find("\"rid\"")); };
  const std::vector<Case> cases = {
      {"settings sync on, shown at once",
       [&] { QTest::mouseClick(pane->syncToggle()->toggle(), Qt::LeftButton); },
       {R"(set_settings_sync:{"label":"on",)"},
       [&] { return pane->syncToggle()->toggle()->isOn(); }},
      {"updates: don't check, selected at once",
       [&] {
         QRadioButton* off = pane->updatesChoice()->choice(2);
         QTest::mouseClick(off, Qt::LeftButton, {}, QPoint(6, off->height() / 2));
       },
       {"set_updates:off"},
       [&] {
         return pane->updatesChoice()->choice(2)->isChecked() &&
                !pane->updatesChoice()->choice(1)->isChecked();
       }},
      {"update now, then the hint",
       [&] { QTest::mouseClick(pane->updateSection()->updateNow(), Qt::LeftButton); },
       {"update_now"},
       [&] {
         return !pane->updateSection()->updateNow()->isVisible() &&
                pane->updateSection()->hintLabel()->text() ==
                    "Updating\u2026 Veldrune restarts in a moment.";
       }},
      {"open at login, locally",
       [&] { QTest::mouseClick(pane->openAtLogin()->toggle(), Qt::LeftButton); },
       {},
       [&] { return pane->openAtLogin()->toggle()->isOn() && hooks_.calls.back() == "login on"; }},
      {"set up again",
       [&] {
         QTest::mouseClick(testing::shown_button(pane.get(), "Set up again"), Qt::LeftButton);
       },
       {R"(setup_restart:{)"},
       nullptr},
      {"quit",
       [&] {
         QTest::mouseClick(testing::shown_button(pane.get(), "Quit Veldrune"), Qt::LeftButton);
       },
       {},
       [&] { return hooks_.calls.back() == "quit"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.lines.clear();
    c.act();
    std::vector<std::string> sent;
    for (const std::string& line : commands_.lines) sent.push_back(cut(line));
    EXPECT_EQ(sent, c.lines);
    if (c.shown) {
      EXPECT_TRUE(c.shown());
    }
  }
}

TEST_F(GeneralPaneTest, TheAccountSectionSignsInAndOutAndDeletesAfterAsking) {
  std::vector<std::string> asked;
  bool answer = false;
  set_confirmer([&](QWidget*, const Confirmation& q) {
    asked.push_back(q.title.toStdString());
    return answer;
  });
  auto account = [this] { return pane->accountSection(); };
  auto cut = [](const std::string& line) { return line.substr(0, line.find("\"rid\"")); };

  // No account section in the state: no Account section.
  open([](Json& doc) { doc.erase("account"); });
  EXPECT_FALSE(shows(account()));

  // Signed out: "Sign In…" opens the sheet, nothing else is offered.
  load([](Json& doc) {
    doc["account"] = {{"signed_in", false},
                      {"email", ""},
                      {"provider", ""},
                      {"busy", ""},
                      {"message", "This computer was signed out of your Halvek account."},
                      {"update_emails", nullptr},
                      {"update_emails_text", "Email me"}};
  });
  ASSERT_TRUE(shows(account()));
  EXPECT_EQ(account()->accountRow()->title()->text(), "Not signed in");
  EXPECT_EQ(account()->accountRow()->line(1)->text(),
            "This computer was signed out of your Halvek account.");
  EXPECT_FALSE(shows(account()->signOutButton()));
  EXPECT_FALSE(shows(account()->emailsRow()));
  account()->signInButton()->click();
  EXPECT_TRUE(model_.showingSignIn());
  EXPECT_TRUE(sent().empty());

  // Signed in (the fixture): the address, the provider, the e-mails box, sign out, delete.
  load();
  EXPECT_FALSE(model_.showingSignIn());  // a sign-in closes the sheet
  EXPECT_EQ(account()->accountRow()->title()->text(), "ann@example.org");
  EXPECT_EQ(account()->accountRow()->line(0)->text(), "Signed in with email");
  EXPECT_FALSE(shows(account()->signInButton()));
  ASSERT_TRUE(shows(account()->emailsRow()));
  auto* box = account()->emailsRow()->findChild<QCheckBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isChecked());
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
  EXPECT_FALSE(box->isChecked());  // shown at once
  EXPECT_EQ(cut(sent().at(0)), R"(account_update_emails:{"id":"false",)");

  account()->signOutButton()->click();
  EXPECT_EQ(cut(sent().at(0)), "account_signout:{");
  account()->deleteButton()->click();  // asked, and declined
  EXPECT_EQ(asked, std::vector<std::string>{"Delete the account ann@example.org?"});
  EXPECT_TRUE(sent().empty());
  answer = true;
  account()->deleteButton()->click();
  EXPECT_EQ(cut(sent().at(0)), "account_delete:{");

  // While it is being deleted nothing more can be asked.
  load([](Json& doc) { doc["account"]["busy"] = "deleting"; });
  EXPECT_FALSE(account()->deleteButton()->isEnabled());
  EXPECT_FALSE(account()->signOutButton()->isEnabled());
  set_confirmer(nullptr);
}

TEST(AccountTexts, ProviderLabels) {
  const std::pair<std::string, std::string> cases[] = {
      {"google", "Google"}, {"apple", "Apple"}, {"microsoft", "Microsoft"},
      {"email", "email"},   {"", "email"},      {"Google", "email"}};
  for (const auto& [word, label] : cases) EXPECT_EQ(providerLabel(word), label) << word;
}

TEST_F(GeneralPaneTest, BackupAndRestoreSendOnlyAfterTheFileAndTheConfirmation) {
  open();
  struct Case {
    std::string name;
    const char* button;
    std::optional<std::string> chosen;
    bool confirmed;
    std::string sent;  // empty: nothing
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"back up, cancelled", "Back up\u2026", std::nullopt, true, "", {}},
      {"back up",
       "Back up\u2026",
       "/tmp/b.json",
       true,
       R"(export_settings:{"path":"/tmp/b.json",)",
       {}},
      {"restore, no file", "Restore\u2026", std::nullopt, true, "", {}},
      {"restore, not confirmed",
       "Restore\u2026",
       "/tmp/r.json",
       false,
       "",
       {"confirm Restore these settings?"}},
      {"restore",
       "Restore\u2026",
       "/tmp/r.json",
       true,
       R"(import_settings:{"path":"/tmp/r.json",)",
       {"confirm Restore these settings?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.lines.clear();
    hooks_.calls.clear();
    hooks_.chosen_path = c.chosen;
    hooks_.confirm_answer = c.confirmed;
    QTest::mouseClick(testing::shown_button(pane->backupRow(), QString::fromUtf8(c.button)),
                      Qt::LeftButton);
    EXPECT_EQ(hooks_.calls, c.asked);
    if (c.sent.empty()) {
      EXPECT_TRUE(commands_.lines.empty());
    } else {
      ASSERT_EQ(commands_.lines.size(), 1u);
      EXPECT_TRUE(commands_.lines[0].starts_with(c.sent)) << commands_.lines[0];
      EXPECT_EQ(pane->syncSection()->footer()->text(),
                c.sent.starts_with("export") ? "Backing up\u2026" : "Restoring\u2026");
    }
  }
}

TEST_F(GeneralPaneTest, LoginStatusDecidesTheSwitchAndTheApprovalRow) {
  open();
  for (auto [status, on, approval] :
       std::vector<std::tuple<LoginStatus, bool, bool>>{{LoginStatus::notRegistered, false, false},
                                                        {LoginStatus::enabled, true, false},
                                                        {LoginStatus::requiresApproval, true, true},
                                                        {LoginStatus::notFound, false, false}}) {
    SCOPED_TRACE(static_cast<int>(status));
    model_.setLoginStatus(status);
    EXPECT_EQ(pane->openAtLogin()->toggle()->isOn(), on);
    EXPECT_EQ(pane->approvalRow()->isVisible(), approval);
  }
  // Showing the pane reads the status again.
  pane->hide();
  hooks_.login = LoginStatus::enabled;
  pane->show();
  EXPECT_EQ(model_.loginStatus(), LoginStatus::enabled);
}

}  // namespace
}  // namespace veldrune::app
