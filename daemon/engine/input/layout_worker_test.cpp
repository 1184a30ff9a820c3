// The worker "veldrune-layout" sleeps between the events that wake it: here its quiet sleep
// lasts an hour, so only what wakes it (or the quarter-second pace kept while the pointer can
// pass between local screens) can make it act within a test's deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/discovery/discovery.hpp"
#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/input/crossing.hpp"
#include "daemon/engine/input/layout_state.hpp"
#include "daemon/engine/input/screens.hpp"
#include "daemon/engine/testing/test_engine.hpp"
#include "daemon/fake_platform.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Case {
  const char* what;
  const char* screens;  // VELDRUNE_TEST_SCREENS
  bool placed;          // the layout places this computer alone; else there is none
  bool heard;           // the other computer is heard before the worker starts
  std::function<void(Engine&, const Identity& other)> change;
  std::function<bool(Engine&)> acted;
};

Layout layout_of(Engine& engine, const Identity* other) {
  Layout layout;
  layout.version = other ? 2 : 1;
  layout.author = "me";
  layout.placements["me"] = {0, 0, engine.identity->public_key_text()};
  if (other) layout.placements["kept"] = {527, 0, other->public_key_text()};
  return layout;
}

void hear_kept(Engine& engine, const Identity& other, std::uint64_t layout_ver) {
  PeerInfo p;
  p.node_id = "kept";
  p.machine_name = "PC kept";
  p.node_key = other.public_key_text();
  p.layout = 1;
  p.layout_ver = layout_ver;
  p.services_port = 9;
  ScreenInfo screen;
  screen.id = "S1";
  screen.width = 1920, screen.height = 1080, screen.width_mm = 527, screen.height_mm = 296;
  p.screens = {screen};
  engine.peer_tables.a->upsert_peer(p, {IpAddress::loopback_v4(), 54321});
}

TEST(LayoutWorker, ActsAtOnceOnWhatCanMoveThePointer) {
  const Case cases[] = {
      {"a layout placing a computer beside this one", "FAKE1:0,0,1920,1080,527,296", true, true,
       [](Engine& e, const Identity& other) { e.layout->install_layout(layout_of(e, &other)); },
       [](Engine& e) { return !e.layout->crossing_edges_sent.get().second.empty(); }},
      {"a computer announcing a layout to one whose screens have no size yet", "FAKE1:0,0,0,0",
       false, false, [](Engine& e, const Identity& other) { hear_kept(e, other, 3); },
       [](Engine& e) { return e.layout->crossing_edges_sent.get().first; }},
      {"the pointer moving to the other of two local screens",
       "L:0,0,1920,1080,527,296;R:1920,0,1280,1024,340,270", true, false,
       [](Engine& e, const Identity&) { e.platform.injection->place_pointer(2000, 500); },
       [](Engine& e) {
         auto at = e.layout->pointer_location.get().screen_key;
         auto screens = e.layout->local_screens.get().first;
         return at && screens.size() == 2 && *at == screen_key("me", screens[1]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    testing::ScopedEnv screens("VELDRUNE_TEST_SCREENS", c.screens);
    EngineParts parts = testing::test_engine_parts(dir.path());
    parts.platform = make_fake_platform();
    testing::add_quiet_discovery(parts);
    auto engine = std::make_shared<Engine>(std::move(parts));
    if (c.placed) engine->layout->install_layout(layout_of(*engine, nullptr));
    auto other = generate_identity();
    if (c.heard) hear_kept(*engine, *other, 0);

    start_crossing_loop(engine, 1h);
    ASSERT_TRUE(
        poll_until([&] { return engine->layout->pointer_location.get().node_id == "me"; }, 10s))
        << "the first pass ran";
    c.change(*engine, *other);
    EXPECT_TRUE(poll_until([&] { return c.acted(*engine); }, 10s));

    engine->request_stop(kStopQuit);
    for (auto& thread : engine->take_threads()) thread.join();
  }
}

// Injects nothing; counts the times it is asked where the pointer is (at 2000,500).
class CountingInjection : public InputInjection {
 public:
  void inject(const InputEvent&) override {}
  void release_all() override {}
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer_position() override {
    ++asked;
    return std::pair{2000, 500};
  }
  bool place_pointer(std::int32_t, std::int32_t) override { return true; }
  std::atomic<int> asked{0};
};

// Asking the display where the pointer is keeps the connection that injects input open; an
// engine that no other computer could drive, on one screen, has no need to ask.
TEST(LayoutWorker, AsksWhereThePointerIsOnlyWhenItCouldBeElsewhere) {
  struct {
    const char* screens;
    bool heard;
    bool asked;
    const char* on;  // the screen's name
  } cases[] = {
      {"ONE:0,0,1920,1080,527,296", false, false, "ONE"},
      {"ONE:0,0,1920,1080,527,296", true, true, nullptr},
      {"L:0,0,1920,1080,527,296;R:1920,0,1280,1024,340,270", false, true, "R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.screens) + (c.heard ? ", a computer heard" : ", alone"));
    testing::TempDir dir;
    testing::ScopedEnv screens("VELDRUNE_TEST_SCREENS", c.screens);
    EngineParts parts = testing::test_engine_parts(dir.path());
    parts.platform = make_fake_platform();
    auto injection = std::make_shared<CountingInjection>();
    parts.platform.injection = injection;
    testing::add_quiet_discovery(parts);
    auto engine = std::make_shared<Engine>(std::move(parts));
    refresh_local_screens(*engine, true);
    auto other = generate_identity();
    if (c.heard) hear_kept(*engine, *other, 0);

    const int before = injection->asked.load();
    PointerLocation at = pointer_location(*engine);
    EXPECT_EQ(injection->asked.load() > before, c.asked);
    EXPECT_EQ(at.node_id, "me");
    if (c.on) {
      std::string want;
      for (const ScreenInfo& s : engine->layout->local_screens.get().first) {
        if (s.name == c.on || s.id == c.on) want = screen_key("me", s);
      }
      EXPECT_EQ(at.screen_key, want);
    }
  }
}

}  // namespace
}  // namespace veldrune
