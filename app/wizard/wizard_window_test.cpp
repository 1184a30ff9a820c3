// The wizard window against the model with recorded commands: what each Continue sends, how a
// run ends, and what the pages show for the state they read.
#include "app/wizard/wizard_window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include "app/testing/model_fixture.hpp"
#include "app/wizard/wizard_view.hpp"

namespace veldrune::app {
namespace {

using S = WizardStep;
constexpr const char* kMonitor = "DEL-4242-SN1";  // the fixture's one monitor of this computer
constexpr const char* kMe = "desk-a-1a2b3c";

class WizardWindowTest : public testing::ModelFixture {
 protected:
  WizardWindowTest() { owner_.make(); }

  // The lines sent, each request id written as RID.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (std::string line : commands_.lines) {
      if (auto at = line.find("\"rid\":\""); at != std::string::npos)
        line.replace(at + 7, 12, "RID");
      out.push_back(line);
    }
    return out;
  }
  // A run of every step, standing on `step`.
  void stand_on(S step, const std::string& stage = "network-first") {
    owner_.wizard().reset(stage, model_.state(), true);
    const std::vector<S>& steps = owner_.wizard().steps;
    owner_.wizard().index =
        static_cast<int>(std::find(steps.begin(), steps.end(), step) - steps.begin());
    owner_.refresh();
  }
  // Every text shown on the page, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    QWidget* page = owner_.window()->findChild<QWidget*>("wizard-page-content");
    for (QLabel* label : page->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) out.push_back(label->text().toStdString());
    }
    return out;
  }
  bool shows(const std::string& text) const {
    std::vector<std::string> all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  template <typename T>
  T* control(const std::string& name) const {
    return owner_.window()->findChild<T*>(QString::fromStdString(name));
  }
  int setup_dones() const {
    return static_cast<int>(
        std::count_if(commands_.lines.begin(), commands_.lines.end(),
                      [](const std::string& l) { return l.starts_with("setup_done:"); }));
  }

  WizardWindow owner_{model_};
};

Json& own_monitor(Json& doc) { return doc["screen_layout"]["desk"]["screens"][0]; }

// A second monitor of this computer, not placed yet, that this computer's own arrangement puts
// to the right of the first one: the editor shows it dashed there.
void add_dashed_twin(Json& doc) {
  Json twin = own_monitor(doc);
  twin["key"] = "TWIN";
  twin["placed"] = false;
  twin["inputs"] = Json::array();
  doc["screen_layout"]["desk"]["screens"].push_back(twin);
  auto rect = [](int x) { return Json{{"x", x}, {"y", 0}, {"w", 597}, {"h", 336}}; };
  doc["screen_layout"]["computers"] = {
      {{"node_id", kMe},
       {"this", true},
       {"screens",
        {{{"key", kMonitor}, {"group_mm", rect(0)}}, {{"key", "TWIN"}, {"group_mm", rect(597)}}}}}};
}

TEST_F(WizardWindowTest, ContinueSendsOnlyWhatDiffersFromTheEngine) {
  struct Case {
    std::string name;
    S step;
    std::function<void(Json&)> document;
    std::function<void(WizardModel&, Model&)> answer;
    std::vector<std::string> lines;
  };
  const std::string set_17 = R"(port_set:{"code":"17","id":"desk-a-1a2b3c","rid":"RID"})";
  const std::vector<Case> cases = {
      {"screens untouched, input confirmed", S::screens, nullptr, nullptr, {}},
      {"screens: another input chosen",
       S::screens,
       nullptr,
       [](WizardModel& w, Model&) { w.ownInput[kMonitor] = 17; },
       {set_17}},
      {"screens: not sure while the engine knows an input",
       S::screens,
       nullptr,
       [](WizardModel& w, Model&) { w.ownInput[kMonitor] = 0; },
       {R"(port_set:{"code":"0","id":"desk-a-1a2b3c","rid":"RID"})"}},
      {"screens: a detected input left chosen is confirmed",
       S::screens,
       [](Json& d) { own_monitor(d)["inputs"][0]["how"] = "deduced"; },
       nullptr,
       {R"(port_set:{"code":"15","id":"desk-a-1a2b3c","rid":"RID"})"}},
      {"screens: a chosen input the monitor no longer has",
       S::screens,
       nullptr,
       [](WizardModel& w, Model&) { w.ownInput[kMonitor] = 99; },
       {}},
      {"screens: the editor's moves are saved",
       S::screens,
       nullptr,
       [](WizardModel&, Model& m) {
         m.setDeskEdit(Model::Positions{{kMonitor, {10.4, 20}}});
       },
       {R"(layout_set:{"rid":"RID","screens":{"DEL-4242-SN1":{"x":10,"y":20}}})"}},
      {"inputs: a free input marked as having nothing",
       S::inputs,
       [](Json& d) {
         own_monitor(d)["inputs"].push_back({{"code", 18}, {"name", "HDMI 2"}});
       },
       [](WizardModel& w, Model&) {
         w.emptyInput[{kMonitor, 18}] = true;
       },
       {R"(port_empty:{"code":18,"empty":true,"key":"DEL-4242-SN1","rid":"RID"})"}},
      {"inputs: an occupied input is never sent",
       S::inputs,
       nullptr,
       [](WizardModel& w, Model&) {
         w.emptyInput[{kMonitor, 17}] = true;
       },
       {}},
      // Two monitors of one model: the answer for one is not applied to the other.
      {"inputs: one code on two monitors",
       S::inputs,
       [](Json& d) {
         Json twin = own_monitor(d);
         twin["key"] = "TWIN";
         twin["inputs"] = {{{"code", 18}}};
         own_monitor(d)["inputs"].push_back({{"code", 18}});
         d["screen_layout"]["desk"]["screens"].push_back(twin);
       },
       [](WizardModel& w, Model&) {
         w.emptyInput[{"TWIN", 18}] = true;
       },
       {R"(port_empty:{"code":18,"empty":true,"key":"TWIN","rid":"RID"})"}},
      {"keyboard unchanged", S::keyboard, nullptr, nullptr, {}},
      {"keyboard paired with several",
       S::keyboard,
       nullptr,
       [](WizardModel& w, Model&) { w.multiPaired = true; },
       {"set_multi_paired_keyboard:true"}},
      {"keyboard without a sound section",
       S::keyboard,
       [](Json& d) { d.erase("sound"); },
       [](WizardModel& w, Model&) { w.multiPaired = true; },
       {"set_multi_paired_keyboard:true"}},
      {"sound: both changed",
       S::sound,
       nullptr,
       [](WizardModel& w, Model&) {
         w.playShared = true;
         w.speakers = "desk-b-4d5e6f";
       },
       {"set_play_shared_audio:true", "set_sound_speakers:desk-b-4d5e6f"}},
      {"sound: back to automatic",
       S::sound,
       [](Json& d) { d["sound"]["speakers"] = "desk-b-4d5e6f"; },
       [](WizardModel& w, Model&) { w.speakers = ""; },
       {"set_sound_speakers:"}},
      {"sound without a sound section",
       S::sound,
       [](Json& d) { d.erase("sound"); },
       [](WizardModel& w, Model&) { w.playShared = true; },
       {}},
      {"permissions", S::permissions, nullptr, nullptr, {}},
      {"others", S::others, nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.document);
    model_.setDeskEdit(std::nullopt);
    stand_on(c.step);
    if (c.answer) c.answer(owner_.wizard(), model_);
    commands_.lines.clear();
    int index = owner_.wizard().index;
    owner_.view()->nextButton()->click();
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(owner_.wizard().index, index + 1);
    EXPECT_EQ(model_.deskEdit(), std::nullopt);
  }
}

TEST_F(WizardWindowTest, SpeakersAreKeptWhenThisComputerCannotSendItsSound) {
  load();
  hooks_.sound = false;
  stand_on(S::sound);
  owner_.wizard().playShared = true;
  owner_.wizard().speakers = "desk-b-4d5e6f";
  owner_.next();
  EXPECT_EQ(lines(), std::vector<std::string>{"set_play_shared_audio:true"});
}

TEST_F(WizardWindowTest, ARunEndsOnceWhetherDoneOrClosed) {
  load();
  QWidget* window = owner_.window();
  window->show();

  // Done on the last step: one setup_done, and the window closes.
  stand_on(S::done);
  EXPECT_EQ(owner_.view()->nextButton()->text(), "Done");
  owner_.view()->nextButton()->click();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(lines(), std::vector<std::string>{R"(setup_done:{"rid":"RID"})"});

  // Closed on the second step with an answer given: one setup_done and no answer.
  for (auto how : {+[](QWidget* w) { w->close(); },
                   +[](QWidget* w) {
                     QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                     QApplication::sendEvent(w, &escape);
                   }}) {
    commands_.lines.clear();
    owner_.wizard().reset("network-first", model_.state(), true);
    window->show();
    owner_.view()->nextButton()->click();
    ASSERT_EQ(owner_.wizard().step(), S::screens);
    owner_.wizard().ownInput[kMonitor] = 17;
    model_.setDeskEdit(Model::Positions{{kMonitor, {5, 5}}});
    how(window);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(lines(), std::vector<std::string>{R"(setup_done:{"rid":"RID"})"});
    EXPECT_EQ(model_.deskEdit(), std::nullopt);
    window->close();
    EXPECT_EQ(setup_dones(), 1);
  }
}

TEST_F(WizardWindowTest, BackAndSkipSendNothingAndSkipDropsTheEditorsMoves) {
  load();
  stand_on(S::screens);
  owner_.wizard().ownInput[kMonitor] = 17;
  model_.setDeskEdit(Model::Positions{{kMonitor, {5, 5}}});
  owner_.view()->skipButton()->click();
  EXPECT_EQ(owner_.wizard().step(), S::inputs);
  EXPECT_EQ(model_.deskEdit(), std::nullopt);
  owner_.view()->backButton()->click();
  owner_.view()->backButton()->click();
  EXPECT_EQ(owner_.wizard().step(), S::welcome);
  EXPECT_FALSE(owner_.view()->backButton()->isVisibleTo(owner_.window()));
  EXPECT_FALSE(owner_.view()->skipButton()->isVisibleTo(owner_.window()));
  EXPECT_EQ(owner_.wizard().ownInputOf(kMonitor), 17);  // answers stay while going back
  EXPECT_TRUE(commands_.lines.empty());
}

TEST_F(WizardWindowTest, ShowChoosesTheStageAndStartsAgain) {
  struct Case {
    std::string name;
    std::function<void(Json&)> document;
    std::string stage;
  };
  const std::vector<Case> cases = {
      {"no setup section", [](Json& d) { d.erase("setup"); }, "network-first"},
      {"done with others", [](Json& d) { d["setup"]["stage"] = "done"; }, "join"},
      {"done alone",
       [](Json& d) {
         d["setup"]["stage"] = "done";
         d["setup"]["others"] = Json::array();
       },
       "network-first"},
      {"join", nullptr, "join"},
      {"another stage", [](Json& d) { d["setup"]["stage"] = "screens"; }, "network-first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.document);
    owner_.wizard().index = 2;
    owner_.show();
    EXPECT_EQ(owner_.wizard().stage, c.stage);
    EXPECT_EQ(owner_.wizard().index, 0);
    EXPECT_TRUE(owner_.window()->isVisible());
    EXPECT_EQ(owner_.window()->size(), WizardWindow::kContentSize);
  }
}

TEST_F(WizardWindowTest, PagesFollowTheStateAndTheAnswers) {
  // The join page names the computers found as soon as a document names them.
  load([](Json& d) { d.erase("setup"); });
  stand_on(S::join, "join");
  EXPECT_TRUE(shows("Looking for Veldrune on this network\u2026"));
  load([](Json& d) { d["setup"]["others"] = {"Studio", "Laptop", "Desk"}; });
  EXPECT_TRUE(shows("Found Studio, Laptop and Desk."));

  // Screens: the row tells what the engine knows of this computer's input.
  load([](Json& d) { own_monitor(d)["inputs"][0]["how"] = "deduced"; });
  stand_on(S::screens, "join");
  EXPECT_TRUE(shows("Where is this computer?"));
  EXPECT_TRUE(
      shows("You're on this screen with Desk B. This computer seems to be on DisplayPort "
            "1. Confirm it, or choose another."));
  auto* picker = control<QComboBox>(std::string("input-") + kMonitor);
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->currentText(), "DisplayPort 1");
  picker->setCurrentIndex(picker->findText("HDMI 1"));
  emit picker->activated(picker->currentIndex());
  EXPECT_EQ(owner_.wizard().ownInputOf(kMonitor), 17);

  // A monitor not placed yet whose group is placed is explained as dashed, above the editor.
  load(add_dashed_twin);
  stand_on(S::screens);
  EXPECT_TRUE(
      shows("Dell U2720Q is dashed: it sits as the desktop arranges it. Apply (or "
            "Continue) adds it to the layout."));
  EXPECT_TRUE(control<QWidget>("screens-editor"));

  // Inputs: this computer's own input is left out; a known computer shows how it is known.
  load([](Json& d) { own_monitor(d)["inputs"].push_back({{"code", 18}, {"name", "HDMI 2"}}); });
  stand_on(S::inputs);
  owner_.wizard().ownInput[kMonitor] = 15;
  owner_.refresh();
  EXPECT_FALSE(shows("DisplayPort 1"));
  EXPECT_TRUE(shows("Desk B") && shows("Detected"));
  auto* nothing = control<QPushButton>(std::string("empty-") + kMonitor + "-18-1");
  ASSERT_TRUE(nothing);
  nothing->click();
  EXPECT_EQ(owner_.wizard().emptyInput.at({kMonitor, 18}), true);

  // Keyboard: the note comes with "Yes" and goes with "No".
  stand_on(S::keyboard);
  const char* note = "Keep it switched to this computer so Veldrune can share it with the others.";
  EXPECT_FALSE(shows(note));
  control<QPushButton>("multi-paired-1")->click();
  EXPECT_TRUE(testing::wait_until([&] { return shows(note); }, std::chrono::seconds(5)));
  EXPECT_TRUE(owner_.wizard().multiPaired);
  control<QPushButton>("multi-paired-0")->click();
  EXPECT_TRUE(testing::wait_until([&] { return !shows(note); }, std::chrono::seconds(5)));

  // Sound: a setting the policy locks is shown locked and cannot be changed here.
  load([](Json& d) {
    d["settings_policy"]["settings"]["PlaySharedAudioHere"] = {{"value", true}, {"locked", true}};
  });
  stand_on(S::sound);
  EXPECT_FALSE(control<QCheckBox>("play-shared")->isEnabled());
  EXPECT_TRUE(shows(Model::byAdmin));
  EXPECT_EQ(control<QComboBox>("speakers")->currentText(), "Automatic");

  // Permissions: what is missing, and the page follows the next document.
  load([](Json& d) { d["permissions"]["post_events"] = false; });
  stand_on(S::permissions);
  EXPECT_FALSE(shows("Allowed."));
  EXPECT_TRUE(control<QPushButton>("check-Control the keyboard and mouse"));
  load();
  EXPECT_TRUE(shows("Allowed."));

  // Others: the install page of this computer, copied and opened through the desktop.
  stand_on(S::others);
  control<QPushButton>("copy-From this network")->click();
  EXPECT_EQ(hooks_.clipboard, "http://192.0.2.11:54326");
  control<QPushButton>("open-Windows, Mac and Linux")->click();
  EXPECT_EQ(hooks_.calls.back(), "open https://veldrune.halvek.com/download");
  load([](Json& d) { d["setup"]["install_url"] = "not an address"; });
  EXPECT_FALSE(control<QPushButton>("copy-From this network") == nullptr);
  std::size_t calls = hooks_.calls.size();
  control<QPushButton>("open-From this network")->click();
  EXPECT_EQ(hooks_.calls.size(), calls);

  // Done: placed monitors invite a try.
  stand_on(S::done);
  EXPECT_TRUE(shows("Try it: move the pointer off the edge of this screen toward the next one."));
}

TEST_F(WizardWindowTest, LargeTextScrollsInsteadOfGrowingTheWindow) {
  load([](Json& d) {
    d["permissions"]["post_events"] = false;
    own_monitor(d)["inputs"].push_back({{"code", 18}, {"name", "HDMI 2"}});
  });
  QWidget* window = owner_.window();
  QFont large = window->font();
  large.setPointSizeF(large.pointSizeF() * 2.5);
  window->setFont(large);
  window->show();
  auto* scroll = window->findChild<QScrollArea*>("wizard-page");
  owner_.wizard().reset("network-first", model_.state(), true);
  for (std::size_t n = 0; n < owner_.wizard().steps.size(); ++n) {
    owner_.wizard().index = static_cast<int>(n);
    owner_.refresh();
    SCOPED_TRACE(raw_value(owner_.wizard().step()));
    QApplication::processEvents();
    EXPECT_EQ(window->size(), WizardWindow::kContentSize);
    int wider = scroll->widget()->width() - scroll->viewport()->width();
    if (window->findChild<QWidget*>("screens-editor")) {
      // The editor's controls keep their width: the page scrolls sideways to reach them.
      EXPECT_GE(scroll->horizontalScrollBar()->maximum(), wider);
    } else {
      // The page is as wide as its area: it scrolls down, never sideways.
      EXPECT_LE(wider, 0);
    }
  }
  owner_.wizard().index = 5;  // permissions: taller than the window with text this large
  owner_.refresh();
  EXPECT_TRUE(testing::wait_until([&] { return scroll->verticalScrollBar()->maximum() > 0; },
                                  std::chrono::seconds(5)));
  owner_.wizard().finished = true;
}

TEST(WizardView, NamesAreJoinedForASentence) {
  EXPECT_EQ(WizardView::list({}), "");
  EXPECT_EQ(WizardView::list({"Studio"}), "Studio");
  EXPECT_EQ(WizardView::list({"Studio", "Laptop"}), "Studio and Laptop");
  EXPECT_EQ(WizardView::list({"Studio", "Laptop", "Studio"}), "Studio, Laptop and Studio");
}

TEST_F(WizardWindowTest, NoScreensFoundIsReadableOnBothStages) {
  // This computer reports no monitor of its own.
  load([](Json& doc) {
    for (Json& screen : doc["screen_layout"]["desk"]["screens"]) screen["this"] = false;
  });
  owner_.window()->show();
  for (const char* stage : {"network-first", "join"}) {
    SCOPED_TRACE(stage);
    stand_on(S::screens, stage);
    QApplication::processEvents();
    auto* none = control<QLabel>("no-screens");
    ASSERT_NE(none, nullptr);
    ASSERT_TRUE(none->isVisible());
    // Room for the whole sentence on its line.
    EXPECT_GE(none->width(), none->fontMetrics().horizontalAdvance(none->text()));
    EXPECT_GE(none->height(), none->fontMetrics().height());
  }
}

}  // namespace
}  // namespace veldrune::app
