// The tray's menu and mark, built from state documents.
#include "app/shell/menu_content.hpp"

#include <gtest/gtest.h>

#include "app/shell/mark.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

using MenuKind = MenuItem::Kind;

using TrayMenu = testing::ModelFixture;

const MenuItem kDivider{MenuKind::divider, "", ""};
const std::vector<MenuItem> kMenuEnd = {kDivider,
                                        {MenuKind::about, "About Veldrune", ""},
                                        {MenuKind::settings, "Settings\u2026", ""},
                                        {MenuKind::quit, "Quit Veldrune", ""}};

std::vector<MenuItem> with_end(std::vector<MenuItem> items) {
  items.insert(items.end(), kMenuEnd.begin(), kMenuEnd.end());
  return items;
}

Json transfer(const std::string& state, std::int64_t done) {
  return {{"offer", "o" + std::to_string(done)},
          {"from", "Desk B"},
          {"title", "report.pdf"},
          {"bytes_total", 1000},
          {"bytes_done", done},
          {"state", state},
          {"error", ""}};
}

TEST_F(TrayMenu, ShowsTheNameTheFirstTransferAndTheComputersOnline) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::vector<MenuItem> items;
  };
  const MenuItem name{MenuKind::text, "Desk A", ""};
  const MenuItem none{MenuKind::text, "No computers found", ""};
  const MenuItem desk_b{MenuKind::text, "Desk B", "desk-b-4d5e6f"};
  const MenuItem studio{MenuKind::text, "Studio", "studio-5a6b7c"};
  auto line = [](const Json& t) {
    Transfer record;
    read_value(t, record);
    return MenuItem{MenuKind::text, *record.line(), ""};
  };
  const std::vector<Case> cases = {
      {"no transfer, two computers online, one away",
       [](Json& d) { d["transfers"] = Json::array(); }, with_end({name, kDivider, desk_b, studio})},
      {"no computers",
       [](Json& d) {
         d["transfers"] = Json::array();
         d["computers"] = Json::array();
       },
       with_end({name, kDivider, none})},
      {"every computer away",
       [](Json& d) {
         d["transfers"] = Json::array();
         for (Json& c : d["computers"]) c["online"] = false;
       },
       with_end({name, kDivider, none})},
      {"a computer without the online member is online",
       [](Json& d) {
         d["transfers"] = Json::array();
         d["computers"][1].erase("online");
       },
       with_end({name, kDivider, desk_b, {MenuKind::text, "Laptop", "laptop-778899"}, studio})},
      {"only the first of two transfers",
       [](Json& d) {
         d["transfers"] = {transfer("copying", 333), transfer("copying", 500)};
       },
       with_end({name, kDivider, line(transfer("copying", 333)), kDivider, desk_b, studio})},
      {"a first transfer without a line hides the second's",
       [](Json& d) {
         d["transfers"] = {transfer("done", 1000), transfer("copying", 500)};
       },
       with_end({name, kDivider, desk_b, studio})},
      {"no name from the engine: the host's",
       [](Json& d) {
         d["transfers"] = Json::array();
         d["machine_name"] = "";
       },
       with_end({{MenuKind::text, "test-host", ""}, kDivider, desk_b, studio})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.edit);
    EXPECT_EQ(menu_items(model_), c.items);
  }
}

TEST_F(TrayMenu, TheQtMenuFollowsTheStateAndRunsItsThreeItems) {
  std::vector<std::string> chosen;
  MenuContent menu(model_,
                   {[&] { chosen.push_back("about"); }, [&] { chosen.push_back("settings"); },
                    [&] { chosen.push_back("quit"); }});
  load([](Json& d) { d["transfers"] = Json::array(); });
  auto titles = [&menu] {
    std::vector<std::string> out;
    for (QAction* action : menu.menu()->actions()) {
      out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    }
    return out;
  };
  EXPECT_EQ(titles(),
            (std::vector<std::string>{"Desk A", "-", "Desk B", "Studio", "-", "About Veldrune",
                                      "Settings\u2026", "Quit Veldrune"}));
  QList<QAction*> actions = menu.menu()->actions();
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_FALSE(actions[2]->isEnabled());
  EXPECT_EQ(actions[6]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  EXPECT_EQ(actions[7]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  for (int i : {5, 6, 7}) actions[i]->trigger();
  EXPECT_EQ(chosen, (std::vector<std::string>{"about", "settings", "quit"}));

  load([](Json& d) {
    d["computers"] = Json::array();
    d["transfers"] = Json::array();
  });
  EXPECT_EQ(titles()[2], "No computers found");
}

TEST(TrayMark, CountsThisComputerAndTheOnesOnItsMonitor) {
  AgentState state;
  EXPECT_EQ(mark_count(state), 1);
  for (bool same : {true, false, true}) {
    AgentState::Computer computer;
    computer.same_monitor = same;
    state.computers.push_back(computer);
  }
  EXPECT_EQ(mark_count(state), 3);

  const std::pair<int, int> shown[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2},
                                       {3, 3},  {4, 4}, {5, 4}, {99, 4}};
  for (auto [count, number] : shown) EXPECT_EQ(VeldruneMark::shown_count(count), number) << count;
}

TEST(TrayMark, IsOneInkThatSuitsThePanel) {
  for (int scale : {1, 2}) {
    QImage light = VeldruneMark::image(3, Appearance::light, scale);
    QImage dark = VeldruneMark::image(3, Appearance::dark, scale);
    ASSERT_EQ(light.size(), QSize(18 * scale, 18 * scale));
    int light_ink = 0, dark_ink = 0;
    for (int y = 0; y < light.height(); ++y) {
      for (int x = 0; x < light.width(); ++x) {
        QColor on_light = light.pixelColor(x, y), on_dark = dark.pixelColor(x, y);
        if (on_light.alpha() == 255) {
          ++light_ink;
          EXPECT_LT(on_light.lightness(), 60);
        }
        if (on_dark.alpha() == 255) {
          ++dark_ink;
          EXPECT_GT(on_dark.lightness(), 200);
        }
      }
    }
    EXPECT_GT(light_ink, 20 * scale * scale);
    EXPECT_EQ(light_ink, dark_ink);  // the same shape in the other ink
  }
  // Each count is its own picture; counts beyond four share the picture of four.
  EXPECT_NE(VeldruneMark::image(2, Appearance::light), VeldruneMark::image(3, Appearance::light));
  EXPECT_EQ(VeldruneMark::image(4, Appearance::light), VeldruneMark::image(7, Appearance::light));
  EXPECT_EQ(VeldruneMark::image(0, Appearance::light), VeldruneMark::image(1, Appearance::light));
}

}  // namespace
}  // namespace veldrune::app
