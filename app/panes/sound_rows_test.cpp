// The sound rows: the picker's entries for each speakers value, and that the rows write only
// through their bindings.
#include "app/panes/sound_rows.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QTest>

#include "app/panes/tab_panes.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

using Entry = SoundRows::Entry;

SoundState two_choices() {
  SoundState sound;
  sound.choices = {{"desk-a", "Desk A", true}, {"desk-b", "Desk B", false}};
  return sound;
}

TEST(SoundEntries, ListAutomaticTheChoicesAndAKeptChoiceNoLongerListed) {
  struct Case {
    std::string name;
    SoundState sound;
    std::string speakers;
    std::vector<Entry> entries;
  };
  const std::vector<Entry> listed = {
      {"Automatic", ""}, {"This computer", "desk-a"}, {"Desk B", "desk-b"}};
  auto with = [&](std::vector<Entry> more) {
    std::vector<Entry> all = listed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<Case> cases = {
      {"automatic", two_choices(), "", listed},
      {"a listed choice adds nothing", two_choices(), "desk-b", listed},
      {"a choice not listed", two_choices(), "gone-1",
       with({{"A computer not on the network", "gone-1"}})},
      {"letter case counts", two_choices(), "DESK-B",
       with({{"A computer not on the network", "DESK-B"}})},
      {"no choices", SoundState{}, "", {{"Automatic", ""}}},
      {"no choices, a kept one",
       SoundState{},
       "x",
       {{"Automatic", ""}, {"A computer not on the network", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SoundRows::entries(c.sound, c.speakers), c.entries);
  }
}

class SoundRowsTest : public testing::ModelFixture {
 protected:
  std::string speakers = "gone-1";
  bool play = false;
  std::vector<std::string> written;
  FormSection section;
  std::unique_ptr<SoundRows> rows;

  void make() {
    rows = std::make_unique<SoundRows>(
        model_, &section,
        Binding<std::string>{[this] { return speakers; },
                             [this](std::string v) { written.push_back("speakers " + v); }},
        Binding<bool>{[this] { return play; },
                      [this](bool v) { written.push_back(v ? "play on" : "play off"); }});
    section.show();
  }
};

TEST_F(SoundRowsTest, ShowTheBoundValuesAndWriteOnlyThroughTheBindings) {
  make();
  rows->refresh(two_choices(), false);
  EXPECT_EQ(rows->picker()->count(), 4);
  EXPECT_EQ(rows->picker()->currentText(), "A computer not on the network");
  EXPECT_TRUE(rows->playRow()->toggle()->isEnabled());
  EXPECT_EQ(rows->playRow()->lineCount(), 0u);

  rows->picker()->activated(2);
  QTest::mouseClick(rows->playRow()->toggle(), Qt::LeftButton);
  EXPECT_EQ(written, (std::vector<std::string>{"speakers desk-b", "play on"}));
  EXPECT_TRUE(commands_.lines.empty());
  // The host has not changed its values: the rows show them still.
  rows->refresh(two_choices(), false);
  EXPECT_EQ(rows->picker()->currentIndex(), 3);
  EXPECT_FALSE(rows->playRow()->toggle()->isOn());

  speakers = "desk-a";
  play = true;
  rows->refresh(two_choices(), true);
  EXPECT_EQ(rows->picker()->count(), 3);
  EXPECT_EQ(rows->picker()->currentText(), "This computer");
  EXPECT_TRUE(rows->playRow()->toggle()->isOn());
  EXPECT_FALSE(rows->playRow()->toggle()->isEnabled());
  ASSERT_EQ(rows->playRow()->lineCount(), 1u);
  EXPECT_EQ(rows->playRow()->line(0)->text(), "Set by your administrator");
}

TEST_F(SoundRowsTest, WithoutSoundSendingTheNoteTakesThePickersPlace) {
  hooks_.sound = false;
  make();
  rows->refresh(two_choices(), false);
  EXPECT_FALSE(rows->pickerRow()->isVisible());
  EXPECT_TRUE(rows->playRow()->isVisible());
  QTest::mouseClick(rows->playRow()->toggle(), Qt::LeftButton);
  EXPECT_EQ(written, std::vector<std::string>{"play on"});
}

TEST_F(SoundRowsTest, OnTheSharingPaneEachChangeSendsItsOneCommandAndWaitsForTheEngine) {
  load([](Json& doc) {
    doc["settings_policy"]["settings"]["PlaySharedAudioHere"] = {{"value", false},
                                                                 {"locked", false}};
  });
  add_sharing_sound_rows(model_, &section);
  section.show();
  auto* picker = section.findChild<QComboBox*>();
  auto* play = section.findChildren<ToggleRow*>().back();
  ASSERT_TRUE(picker && play);
  EXPECT_EQ(picker->currentText(), "Automatic");

  picker->activated(2);
  EXPECT_EQ(commands_.lines, std::vector<std::string>{"set_sound_speakers:desk-b-4d5e6f"});
  EXPECT_EQ(picker->currentText(), "Automatic");  // until the engine says otherwise
  QTest::mouseClick(play->toggle(), Qt::LeftButton);
  EXPECT_EQ(commands_.lines.back(), "set_play_shared_audio:true");
  EXPECT_FALSE(play->toggle()->isOn());

  load([](Json& doc) {
    doc["sound"]["speakers"] = "desk-b-4d5e6f";
    doc["sound"]["play_shared_here"] = true;
    doc["settings_policy"]["settings"]["PlaySharedAudioHere"] = {{"value", true}, {"locked", true}};
  });
  EXPECT_EQ(picker->currentText(), "Desk B");
  EXPECT_TRUE(play->toggle()->isOn());
  EXPECT_FALSE(play->toggle()->isEnabled());
  EXPECT_EQ(commands_.lines.size(), 2u);
}

}  // namespace
}  // namespace veldrune::app
