// The Screens editor against two real engines on the test platform, each in a network namespace
// of its own on one bridge: placing computer 2's screen to the right of computer 1's on the
// canvas and pressing Apply gives both computers the crossing segments between them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <algorithm>

#include "app/model/model.hpp"
#include "app/screens/desk_layout.hpp"
#include "app/screens/screens_canvas.hpp"
#include "app/screens/screens_editor.hpp"
#include "app/testing/fakes.hpp"
#include "tests/harness/input_hosts.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::app {
namespace {

using namespace std::chrono_literals;
constexpr auto kScreensLimit = 30s;

// Sends each command with computer 1's own client, as the application's queue does.
class HostCommands final : public CommandSink {
 public:
  explicit HostCommands(const veldrune::testing::RigHost& host) : host_(host) {}
  void send(const std::string& line) override {
    sent.push_back(line);
    results.push_back(host_.client({"send", line}).status);
  }
  std::vector<std::string> sent;
  std::vector<int> results;

 private:
  const veldrune::testing::RigHost& host_;
};

// The state document's segments name the other computer.
bool crosses_to(const veldrune::testing::AgentSandbox& box, const std::string& other) {
  auto doc = Json::parse(veldrune::testing::read_text(box.state_path()), nullptr, false);
  if (doc.is_discarded() || !doc.contains("screen_layout")) return false;
  for (const Json& s : doc["screen_layout"].value("segments", Json::array())) {
    if (s.dump().find(other) != std::string::npos) return true;
  }
  return false;
}

TEST(ScreensEngine, ArrangingAndApplyingOnThePageGivesBothComputersTheCrossing) {
  std::string why;
  ASSERT_TRUE(veldrune::testing::network_namespaces_work(&why)) << why;
  auto rig = veldrune::testing::Rig::create(2);
  ASSERT_TRUE(rig) << rig.error();
  auto a = veldrune::testing::prepare_input_host((*rig)->host(0), "computer-1-aaaaaa");
  auto b = veldrune::testing::prepare_input_host((*rig)->host(1), "computer-2-bbbbbb");
  veldrune::testing::write_trusted(a, {&b});
  veldrune::testing::write_trusted(b, {&a});
  std::vector<veldrune::testing::Child> engines;
  for (auto* h : {&a, &b}) {
    h->host->box().set_env("VELDRUNE_TEST_SCREENS", "FAKE1:0,0,1920,1080,520,290,100");
    engines.push_back(h->host->start_engine());
  }
  auto& at_a = a.host->box();
  auto& at_b = b.host->box();
  for (auto* box : {&at_a, &at_b}) ASSERT_TRUE(box->wait_until_listening()) << box->log_text();

  HostCommands commands(*a.host);
  testing::RecordingHooks hooks;
  QtClock clock;
  Model model({{at_a.state_path(), at_a.config_path(), at_a.home() / "lock", at_a.home() / "quit"},
               &commands,
               &hooks,
               &clock,
               nullptr});
  // The page shows computer 2 once computer 1 knows its screen.
  auto both_known = [&] {
    model.reload();
    const auto& layout = model.state().screen_layout;
    return layout && std::count_if(layout->computers.begin(), layout->computers.end(),
                                   [](const auto& c) { return !c.screens.empty(); }) == 2;
  };
  ASSERT_TRUE(testing::wait_until(both_known, kScreensLimit))
      << veldrune::testing::read_text(at_a.state_path());

  // One desk monitor per computer screen, keyed as the engine keys them (whatever desk view
  // the engine writes, the test platform's screens have no monitor behind them).
  ScreenLayout layout = *model.state().screen_layout;
  layout.desk.screens.clear();
  std::string key_a, key_b;
  for (const auto& c : layout.computers) {
    for (const auto& s : c.screens) {
      DeskScreen d;
      d.key = s.key.empty() ? node_key(c.node_id) + "/" + s.id : s.key;
      d.name = c.machine_name;
      d.width_mm = s.width_mm;
      d.height_mm = s.height_mm;
      d.this_ = c.this_;
      DeskScreen::Computer on;
      on.node_id = c.node_id;
      on.machine_name = c.machine_name;
      on.this_ = c.this_;
      on.online = true;
      d.computers = {on};
      (c.this_ ? key_a : key_b) = d.key;
      layout.desk.screens.push_back(d);
    }
  }
  ASSERT_FALSE(key_a.empty());
  ASSERT_FALSE(key_b.empty());

  ScreensEditor editor(model, {.interactive = true, .canvasHeight = 300});
  editor.setArrangement(layout, model.deskPositions());
  editor.resize(640, 560);
  editor.show();
  QApplication::processEvents();
  ScreensCanvas* canvas = editor.canvas();
  // Computer 1's screen into the layout, then computer 2's dragged beside its right edge.
  for (const MenuEntry& e : canvas->menuAt(canvas->tileRect(key_a)->topLeft() + QPointF(20, 8))) {
    if (e.text == "Add to layout") e.run();
  }
  ASSERT_EQ(editor.working().at(key_a), (LayoutPoint{0, 0}));
  QPointF from = canvas->tileRect(key_b)->topLeft() + QPointF(20, 8);
  LayoutPoint start = *editor.position(key_b);
  const double scale = editor.viewport().scale;
  QPointF to = from + QPointF((525 - start.x) * scale, (3 - start.y) * scale);
  auto mouse = [&](QEvent::Type type, QPointF at) {
    QMouseEvent event(type, at, canvas->mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, {});
    QApplication::sendEvent(canvas, &event);
  };
  mouse(QEvent::MouseButtonPress, from);
  mouse(QEvent::MouseMove, to);
  mouse(QEvent::MouseButtonRelease, to);
  ASSERT_EQ(editor.working().at(key_b), (LayoutPoint{520, 0})) << "snapped to the right edge";
  EXPECT_TRUE(commands.sent.empty());

  EXPECT_FALSE(crosses_to(at_a, b.node_id)) << "no crossing before Apply";
  for (QPushButton* button : editor.findChildren<QPushButton*>()) {
    if (button->text() == "Apply") button->click();
  }
  ASSERT_EQ(commands.sent.size(), 1u);
  EXPECT_EQ(commands.results[0], 0) << commands.sent[0];
  EXPECT_NE(commands.sent[0].find("\"screens\""), std::string::npos) << commands.sent[0];
  EXPECT_TRUE(testing::wait_until([&] { return crosses_to(at_a, b.node_id); }, kScreensLimit))
      << veldrune::testing::read_text(at_a.state_path());
  EXPECT_TRUE(testing::wait_until([&] { return crosses_to(at_b, a.node_id); }, kScreensLimit))
      << veldrune::testing::read_text(at_b.state_path());
}

}  // namespace
}  // namespace veldrune::app
