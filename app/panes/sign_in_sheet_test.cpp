// The sign-in sheet's steps against account sections, and what its buttons send.
#include "app/panes/sign_in_sheet.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "app/panes/form.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

using Step = SignInSheet::Step;

class SignInSheetTest : public testing::ModelFixture {
 protected:
  // The account section of the next document; none removes it.
  void account(std::optional<Json> fields) {
    load([&](Json& doc) {
      if (!fields) {
        doc.erase("account");
        return;
      }
      Json account = {{"signed_in", false}, {"email", ""},        {"provider", ""},
                      {"busy", ""},         {"code_sent_to", ""}, {"message", ""}};
      account.update(*fields);
      doc["account"] = account;
    });
  }
  template <class W>
  W* named(SignInSheet& sheet, const QString& name) {
    for (W* widget : sheet.findChildren<W*>()) {
      if (widget->accessibleName() == name && widget->isVisibleTo(&sheet)) return widget;
    }
    return nullptr;
  }
  QLineEdit* field(SignInSheet& sheet, const QString& name) {
    return named<QLineEdit>(sheet, name);
  }
  WideButton* button(SignInSheet& sheet, const QString& name) {
    return named<WideButton>(sheet, name);
  }
};

struct StepCase {
  std::string name;
  std::optional<Json> account;
  bool emailStep;
  Step step;
  bool codeSent;
};

TEST_F(SignInSheetTest, TheStepFollowsTheAccountSection) {
  const std::vector<StepCase> cases = {
      {"no account section", std::nullopt, false, Step::provider, false},
      {"nothing under way", Json::object(), false, Step::provider, false},
      {"chose e-mail", Json::object(), true, Step::email, false},
      {"browser wins over e-mail", Json{{"busy", "browser"}}, true, Step::browser, false},
      {"code sent", Json{{"busy", "code_sent"}}, false, Step::email, true},
      {"checking", Json{{"busy", "checking"}}, false, Step::email, true},
      {"an address from before", Json{{"code_sent_to", "ann@example.org"}}, false, Step::email,
       true},
      {"other work", Json{{"busy", "deleting"}}, false, Step::provider, false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    account(c.account);
    SignInSheet sheet(model_, c.emailStep);
    EXPECT_EQ(sheet.step(), c.step);
    EXPECT_EQ(sheet.codeSent(), c.codeSent);
  }
}

TEST_F(SignInSheetTest, SendsTheTrimmedAddressAndOnlySixAsciiDigits) {
  account(Json::object());
  model_.setShowingSignIn(true);
  SignInSheet sheet(model_, true);
  sheet.show();
  QLineEdit* email = field(sheet, "Email Address");
  ASSERT_NE(email, nullptr);
  WideButton* send = button(sheet, "Send Code");
  ASSERT_NE(send, nullptr);

  // Without "@" nothing goes, not even by Return.
  QTest::keyClicks(email, "ann.example.org");
  EXPECT_FALSE(send->isEnabled());
  QTest::keyClick(email, Qt::Key_Return);
  EXPECT_TRUE(sent().empty());
  email->setText(" \tann@example.org  ");
  EXPECT_TRUE(send->isEnabled());
  QTest::keyClick(email, Qt::Key_Return);
  EXPECT_EQ(sent(),
            std::vector<std::string>{R"(account_email_code:{"id":"ann@example.org","rid":"RID"})"});

  // The engine says the code went out: the code step names its address.
  account(Json{{"busy", "code_sent"}, {"code_sent_to", "ann@example.org"}});
  QLineEdit* code = field(sheet, "Code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(field(sheet, "Email Address"), nullptr);
  WideButton* sign_in = button(sheet, "Sign In");
  ASSERT_NE(sign_in, nullptr);
  const std::vector<std::pair<QString, std::optional<std::string>>> codes = {
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {QString::fromUtf8("\u0661\u0662\u0663\u0664\u0665\u0666"), std::nullopt},  // Arabic-Indic
      {QString::fromUtf8("１２３４５６"), std::nullopt},                          // full width
      {"123 456", "123456"},
      {"12-34-56", "123456"},
  };
  for (const auto& [typed, digits] : codes) {
    SCOPED_TRACE(typed.toStdString());
    code->setText(typed);
    EXPECT_EQ(sign_in->isEnabled(), digits.has_value());
    code->setFocus();
    QTest::keyClick(code, Qt::Key_Return);
    std::vector<std::string> want;
    if (digits) {
      want.push_back(R"(account_email_signin:{"id":"ann@example.org","label":")" + *digits +
                     R"(","rid":"RID"})");
    }
    EXPECT_EQ(sent(), want);
  }

  // While the code is checked nothing can be sent twice.
  account(Json{{"busy", "checking"}, {"code_sent_to", "ann@example.org"}});
  EXPECT_FALSE(code->isEnabled());
  EXPECT_EQ(button(sheet, "Sign In"), nullptr);
  WideButton* signing = button(sheet, "Signing In\u2026");
  ASSERT_NE(signing, nullptr);
  EXPECT_FALSE(signing->isEnabled());
  QPushButton* again = nullptr;
  for (QPushButton* b : sheet.findChildren<QPushButton*>()) {
    if (b->text() == "Send a New Code" && b->isVisibleTo(&sheet)) again = b;
  }
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->isEnabled());
  QTest::keyClick(code, Qt::Key_Return);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SignInSheetTest, WithoutAnAccountSectionTheCodeCannotGoAndTheSheetSaysWhy) {
  account(std::nullopt);
  SignInSheet sheet(model_, true);
  sheet.show();
  field(sheet, "Email Address")->setText("ann@example.org");
  WideButton* send = button(sheet, "Send Code");
  EXPECT_FALSE(send->isEnabled());
  QLabel* why = sheet.findChild<QLabel*>("noAccount");
  ASSERT_NE(why, nullptr);
  EXPECT_TRUE(shows(why));
  sheet.sendCode();
  EXPECT_TRUE(sent().empty());

  account(Json::object());
  EXPECT_TRUE(send->isEnabled());
  EXPECT_FALSE(shows(why));
}

struct CancelCase {
  std::string name;
  std::optional<Json> account;
  bool emailStep;
  std::vector<std::string> lines;
  bool stays_open;
};

TEST_F(SignInSheetTest, CancelStopsTheEngineOnlyWhenItIsBusy) {
  const std::vector<CancelCase> cases = {
      {"browser step", Json{{"busy", "browser"}}, false, {R"(account_cancel:{"rid":"RID"})"}, true},
      {"provider step, nothing under way", Json::object(), false, {}, false},
      {"no account section", std::nullopt, false, {}, false},
      {"code sent",
       Json{{"busy", "code_sent"}, {"code_sent_to", "a@b"}},
       false,
       {R"(account_cancel:{"rid":"RID"})"},
       false},
      {"e-mail step, nothing sent", Json::object(), true, {}, false},
  };
  for (const CancelCase& c : cases) {
    for (bool escape : {false, true}) {
      SCOPED_TRACE(c.name + (escape ? " (Escape)" : " (button)"));
      account(c.account);
      model_.setShowingSignIn(true);
      SignInSheet sheet(model_, c.emailStep);
      sheet.show();
      sent();
      if (escape) {
        QTest::keyClick(&sheet, Qt::Key_Escape);
      } else {
        WideButton* cancel = button(sheet, "Cancel");
        ASSERT_NE(cancel, nullptr);
        cancel->click();
      }
      EXPECT_EQ(sent(), c.lines);
      EXPECT_EQ(model_.showingSignIn(), c.stays_open);
      EXPECT_EQ(sheet.isVisible(), c.stays_open);
    }
  }
}

TEST_F(SignInSheetTest, TheUpdateEmailsBoxShowsOnlyAnOfferedChoice) {
  UpdateEmailsBox box(model_);
  const std::vector<std::pair<Json, bool>> cases = {
      {Json{{"signed_in", true}, {"update_emails", true}, {"update_emails_text", "Email me"}},
       true},
      {Json{{"signed_in", false}, {"update_emails", true}, {"update_emails_text", "Email me"}},
       false},
      {Json{{"signed_in", true}, {"update_emails_text", "Email me"}}, false},
      {Json{{"signed_in", true}, {"update_emails", false}, {"update_emails_text", ""}}, false},
  };
  for (const auto& [fields, shown] : cases) {
    SCOPED_TRACE(fields.dump());
    account(fields);
    EXPECT_EQ(shows(&box), shown);
  }
  account(cases[0].first);
  EXPECT_TRUE(box.box()->isChecked());
  EXPECT_EQ(box.box()->text(), "Email me");
  sent();
  box.show();
  box.box()->click();
  EXPECT_FALSE(box.box()->isChecked());
  EXPECT_EQ(sent(),
            std::vector<std::string>{R"(account_update_emails:{"id":"false","rid":"RID"})"});
}

}  // namespace
}  // namespace veldrune::app
