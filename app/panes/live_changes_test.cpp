// Panes built on one state and then shown another, as the engine changes under an open window:
// what arrives must show on screen, not only exist in the widget tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "app/panes/tab_panes.hpp"
#include "app/testing/model_fixture.hpp"

namespace veldrune::app {
namespace {

using Edit = std::function<void(Json&)>;

Json peer(const std::string& id, const std::string& name) {
  return {{"node_id", id},    {"machine_name", name}, {"alias", id},
          {"state", "Ready"}, {"ready", true},        {"address", "192.0.2.9"}};
}

Json folder(const std::string& id, const std::string& label) {
  return {{"id", id},   {"label", label}, {"path", "/home/ann/" + label}, {"status", "New"},
          {"files", 0}, {"bytes", 0},     {"peers", Json::array()}};
}

// Whether a label whose text holds `text` is on screen: shown, and not cut away by the parents
// that hold it (a card that does not grow for its new row clips it).
bool on_screen(QWidget* root, const QString& text) {
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (!label->text().contains(text) || !label->isVisible()) continue;
    if (label->visibleRegion().boundingRect().height() >= label->fontMetrics().height()) {
      return true;
    }
  }
  return false;
}

class LiveChanges : public testing::ModelFixture {};

TEST_F(LiveChanges, RowsArrivingInAnEmptySectionShow) {
  struct Case {
    const char* name;
    QWidget* (*make)(Model&, QWidget*);
    Edit before;
    Edit after;
    std::vector<QString> shown_after;
  };
  const Case cases[] = {
      {"first folder shared",
       make_folders_pane,
       [](Json& doc) { doc["folders"] = Json::array(); },
       [](Json& doc) { doc["folders"] = Json::array({folder("f9", "Music")}); },
       {"Music", "/home/ann/Music"}},
      {"first offered folder",
       make_folders_pane,
       [](Json& doc) { doc["network_folders"] = Json::array(); },
       [](Json& doc) {
         doc["network_folders"] = Json::array({{{"id", "o1"},
                                                {"label", "Scans"},
                                                {"rel", "Scans"},
                                                {"from", "Desk B"},
                                                {"default_path", "/home/ann/Scans"}}});
       },
       {"Scans", "From Desk B"}},
      {"SSH turned on with computers listed",
       make_ssh_pane,
       [](Json& doc) {
         doc["ssh"]["enabled"] = false;
         doc["ssh"]["peers"] = Json::array();
       },
       [](Json& doc) {
         doc["ssh"]["enabled"] = true;
         doc["ssh"]["peers"] = Json::array({peer("desk-b-4d5e6f", "Desk B"), peer("lap-1", "Lap")});
       },
       {"Desk B", "Lap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.before);
    QWidget window;
    window.resize(700, 900);
    QWidget* pane = c.make(model_, &window);
    pane->resize(window.size());
    window.show();
    QApplication::processEvents();
    for (const QString& text : c.shown_after) {
      EXPECT_FALSE(on_screen(pane, text)) << text.toStdString();
    }

    load(c.after);
    QApplication::processEvents();
    for (const QString& text : c.shown_after) {
      EXPECT_TRUE(on_screen(pane, text)) << text.toStdString();
    }
  }
}

}  // namespace
}  // namespace veldrune::app
