// The wizard's run without its window: which steps a run shows, the answers a run starts
// with, and which buttons each step offers.
#include "app/wizard/wizard_model.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace veldrune::app {
namespace {

using S = WizardStep;

Json wizard_input(std::int64_t code, const std::string& node = "",
                  const std::string& how = "unknown", bool empty = false) {
  return {{"code", code},
          {"name", "Input " + std::to_string(code)},
          {"empty", empty},
          {"node_id", node},
          {"how", how}};
}

Json wizard_monitor(const std::string& key, bool mine, Json inputs,
                    Json computers = Json::array()) {
  return {{"key", key},
          {"this", mine},
          {"inputs", std::move(inputs)},
          {"computers", std::move(computers)}};
}

Json with_desk(Json screens) {
  return {{"node_id", "me-1"}, {"screen_layout", {{"desk", {{"screens", std::move(screens)}}}}}};
}

AgentState decoded(const Json& document) {
  std::optional<AgentState> state = AgentState::from_json(document);
  EXPECT_TRUE(state);
  return state.value_or(AgentState{});
}

TEST(WizardModel, StepsFollowTheStageTheStateAndTheAllFlag) {
  struct Case {
    std::string name;
    std::string stage;
    Json document;
    bool all;
    std::vector<S> steps;
  };
  const Json one_input = with_desk({wizard_monitor("A", true, {wizard_input(15)})});
  const std::vector<Case> cases = {
      {"join with sound",
       "join",
       {{"sound", Json::object()}},
       false,
       {S::join, S::screens, S::keyboard, S::sound, S::done}},
      {"join with a permission missing",
       "join",
       {{"setup", {{"permission_missing", "x"}}}},
       false,
       {S::join, S::screens, S::keyboard, S::permissions, S::done}},
      {"a new installation knowing nothing",
       "network-first",
       Json::object(),
       false,
       {S::welcome, S::keyboard, S::others, S::done}},
      {"one monitor with one input",
       "network-first",
       one_input,
       false,
       {S::welcome, S::screens, S::keyboard, S::others, S::done}},
      {"a second monitor with two inputs",
       "network-first",
       with_desk({wizard_monitor("A", true, {wizard_input(15)}),
                  wizard_monitor("B", true, {wizard_input(15), wizard_input(17)})}),
       false,
       {S::welcome, S::screens, S::inputs, S::keyboard, S::others, S::done}},
      {"another computer's monitor with two inputs",
       "network-first",
       with_desk({wizard_monitor("A", true, Json::array()),
                  wizard_monitor("B", false, {wizard_input(15), wizard_input(17)})}),
       false,
       {S::welcome, S::screens, S::keyboard, S::others, S::done}},
      {"every step of a new installation",
       "network-first",
       Json::object(),
       true,
       {S::welcome, S::screens, S::inputs, S::keyboard, S::sound, S::permissions, S::others,
        S::done}},
      {"every step of joining",
       "join",
       one_input,
       true,
       {S::join, S::screens, S::keyboard, S::sound, S::permissions, S::done}},
      {"accessibility refused",
       "network-first",
       {{"permissions", {{"accessibility", false}}}},
       false,
       {S::welcome, S::keyboard, S::permissions, S::others, S::done}},
      {"accessibility allowed, input watching unknown",
       "network-first",
       {{"permissions", {{"accessibility", true}}}},
       false,
       {S::welcome, S::keyboard, S::others, S::done}},
      {"only posting events refused",
       "network-first",
       {{"permissions", {{"post_events", false}}}},
       false,
       {S::welcome, S::keyboard, S::others, S::done}},
      {"any other stage text",
       "screens",
       one_input,
       false,
       {S::welcome, S::screens, S::keyboard, S::others, S::done}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardModel wizard;
    wizard.index = 3;
    wizard.finished = true;
    wizard.reset(c.stage, decoded(c.document), c.all);
    EXPECT_EQ(wizard.steps, c.steps);
    EXPECT_EQ(wizard.stage, c.stage == "join" ? "join" : "network-first");
    EXPECT_EQ(wizard.index, 0);
    EXPECT_FALSE(wizard.finished);
  }
}

TEST(WizardModel, AResetFillsTheAnswersFromTheState) {
  struct Case {
    std::string name;
    Json document;
    std::map<std::string, std::int64_t> own;
    std::map<WizardModel::InputKey, bool> empty;
  };
  const Json me = Json::array({{{"node_id", "Me-1"}, {"this", true}}});
  const std::vector<Case> cases = {
      {"own input known and settled",
       with_desk({wizard_monitor(
           "A", true, {wizard_input(15, "me-1", "deduced"), wizard_input(17, "", "unknown", true)},
           me)}),
       {{"A", 15}},
       {{{"A", 15}, false}, {{"A", 17}, true}}},
      {"own input only guessed",
       with_desk({wizard_monitor("A", true, {wizard_input(15, "me-1", "unknown")}, me)}),
       {{"A", 0}},
       {{{"A", 15}, false}}},
      {"no computer marked as this one: the state's node id, in any case",
       with_desk({wizard_monitor("A", true, {wizard_input(15, "ME-1", "confirmed")})}),
       {{"A", 15}},
       {{{"A", 15}, false}}},
      // Two monitors of one model: the answers are kept apart.
      {"one code on two monitors",
       with_desk({wizard_monitor("A", true, {wizard_input(15, "", "unknown", true)}),
                  wizard_monitor("B", true, {wizard_input(15, "other", "confirmed", false)})}),
       {{"A", 0}, {"B", 0}},
       {{{"A", 15}, true}, {{"B", 15}, false}}},
      {"monitors without inputs and other computers' monitors give nothing",
       with_desk({wizard_monitor("A", true, Json::array()),
                  wizard_monitor("B", false, {wizard_input(15)})}),
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WizardModel wizard;
    wizard.ownInput = {{"old", 3}};
    wizard.emptyInput = {{{"old", 3}, true}};
    wizard.reset("network-first", decoded(c.document), false);
    EXPECT_EQ(wizard.ownInput, c.own);
    EXPECT_EQ(wizard.emptyInput, c.empty);
  }
  EXPECT_EQ(WizardModel().ownInputOf("A"), 0);
}

TEST(WizardModel, AResetTakesTheSoundAnswersFromTheState) {
  WizardModel wizard;
  wizard.reset(
      "join",
      decoded(
          {{"sound",
            {{"speakers", "b-2"}, {"play_shared_here", true}, {"multi_paired_keyboard", true}}}}),
      false);
  EXPECT_TRUE(wizard.multiPaired);
  EXPECT_TRUE(wizard.playShared);
  EXPECT_EQ(wizard.speakers, "b-2");
  wizard.reset("join", decoded(Json::object()), false);
  EXPECT_FALSE(wizard.multiPaired);
  EXPECT_FALSE(wizard.playShared);
  EXPECT_EQ(wizard.speakers, "");
}

TEST(WizardModel, EachStepOffersItsButtons) {
  WizardModel wizard;
  wizard.reset("network-first", decoded(Json::object()), true);
  struct Offer {
    S step;
    bool back, skip, last;
  };
  const std::vector<Offer> offers = {
      {S::welcome, false, false, false}, {S::screens, true, true, false},
      {S::inputs, true, true, false},    {S::keyboard, true, true, false},
      {S::sound, true, true, false},     {S::permissions, true, true, false},
      {S::others, true, true, false},    {S::done, true, false, true},
  };
  ASSERT_EQ(wizard.steps.size(), offers.size());
  for (std::size_t i = 0; i < offers.size(); ++i) {
    wizard.index = static_cast<int>(i);
    SCOPED_TRACE(raw_value(wizard.step()));
    EXPECT_EQ(wizard.step(), offers[i].step);
    EXPECT_EQ(wizard.offersBack(), offers[i].back);
    EXPECT_EQ(wizard.offersSkip(), offers[i].skip);
    EXPECT_EQ(wizard.isLast(), offers[i].last);
  }
  wizard.reset("join", decoded(Json::object()), false);
  EXPECT_EQ(wizard.step(), S::join);
  EXPECT_FALSE(wizard.offersSkip());
  EXPECT_FALSE(wizard.offersBack());
  wizard.index = 9;
  EXPECT_EQ(wizard.step(), S::done);
  EXPECT_TRUE(wizard.isLast());
  for (S step : {S::welcome, S::join, S::screens, S::inputs, S::keyboard, S::sound, S::permissions,
                 S::others, S::done}) {
    EXPECT_EQ(wizard_step(raw_value(step)), step);
  }
  EXPECT_EQ(wizard_step("Welcome"), std::nullopt);
}

}  // namespace
}  // namespace veldrune::app
