// The same hand-over on the real desktop platform: two engines, each in its own network
// namespace and on its own X display. A key typed on A's display (by a person at a keyboard of
// their own, an XInput2 master) reaches B's display through A's capture, the input stream and
// B's injector, and A's own windows do not get it while A forwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "daemon/linux/testing/x_test_client.hpp"
#include "daemon/linux/testing/xvfb.hpp"
#include "tests/harness/input_hosts.hpp"
#include "tests/harness/rig.hpp"

namespace veldrune::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kX11Limit = 20s;
constexpr unsigned kKeyA = 38;  // the X key code of A on a PC keyboard

bool grabbed_away(const std::vector<XEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const XEvent& e) {
    return e.type == FocusOut && e.xfocus.mode == NotifyGrab;
  });
}

// Two computers that trust each other and share one layout (A left of B), each in its own
// network namespace and on its own Xvfb display; a person at A's display and a window on each.
class InputX11Process : public ::testing::Test {
 protected:
  // Everything up to both engines having heard each other. `step_mm`: how far apart the
  // layout places the two screens.
  void start(std::int64_t step_mm, bool trace_input) {
    std::string why;
    ASSERT_TRUE(network_namespaces_work(&why)) << why;
    ASSERT_TRUE(display_a.ok() && display_b.ok()) << "Xvfb did not start";
    auto made = Rig::create(2);
    ASSERT_TRUE(made) << made.error();
    rig = std::move(*made);
    a = prepare_input_host(rig->host(0), "computer-1-aaaaaa");
    b = prepare_input_host(rig->host(1), "computer-2-bbbbbb");
    write_trusted(a, {&b});
    write_trusted(b, {&a});
    write_layout(a, {&a, &b}, step_mm);
    write_layout(b, {&a, &b}, step_mm);

    person.emplace(display_a.display());
    ASSERT_TRUE(person->ok());
    window_a.emplace(display_a.display());
    window_b.emplace(display_b.display());
    ASSERT_NE(window_a->display(), nullptr);
    ASSERT_NE(window_b->display(), nullptr);

    for (auto [host, display] : {std::pair{&a, &display_a}, std::pair{&b, &display_b}}) {
      AgentSandbox& box = host->host->box();
      box.unset_env("VELDRUNE_TEST_PLATFORM");
      box.set_env("DISPLAY", display->display());
      if (trace_input) box.set_env("VELDRUNE_TRACE_INPUT", "1");
      engines.push_back(host->host->start_engine());
    }
    ASSERT_TRUE(at_a().wait_until_listening()) << at_a().log_text();
    ASSERT_TRUE(at_b().wait_until_listening()) << at_b().log_text();
    EXPECT_EQ(at_a().log_text().find("[Input] Could not capture"), std::string::npos)
        << at_a().log_text();
    ASSERT_TRUE(at_a().wait_for_log("Peer computer-2 at", kX11Limit)) << at_a().log_text();
    ASSERT_TRUE(at_b().wait_for_log("Peer computer-1 at", kX11Limit)) << at_b().log_text();
  }

  AgentSandbox& at_a() { return a.host->box(); }
  AgentSandbox& at_b() { return b.host->box(); }

  // A tap of the key reaches B's window and none of A's.
  void tap_reaches_b_only() {
    window_a->clear();
    window_b->clear();
    person->tap(kKeyA);
    EXPECT_TRUE(window_b->wait_for(
        [](const std::vector<XEvent>& ev) {
          return TestWindow::has(ev, KeyPress, kKeyA) && TestWindow::has(ev, KeyRelease, kKeyA);
        },
        kX11Limit))
        << at_a().log_text() << at_b().log_text();
    // Everything A's server sent its window before B had the key is in by now.
    for (const XEvent& e : window_a->settle(0ms)) {
      EXPECT_FALSE(e.type == KeyPress || e.type == KeyRelease)
          << "A's window got key " << e.xkey.keycode;
    }
  }

  // A test that failed leaves its engines to be killed.
  void TearDown() override {
    if (engines.empty() || HasFailure()) return;
    a.host->client({"send", "quit"});
    b.host->client({"send", "quit"});
    for (Child& engine : engines) EXPECT_EQ(engine.wait_for(10s), 0);
  }

  Xvfb display_a, display_b;
  std::unique_ptr<Rig> rig;
  InputHost a, b;
  std::optional<Person> person;
  std::optional<TestWindow> window_a, window_b;
  std::vector<Child> engines;
};

TEST_F(InputX11Process, AKeyTypedOnOneDisplayArrivesOnTheOther) {
  start(520, true);
  ASSERT_FALSE(HasFatalFailure());

  // B takes the focus; A takes its keyboards and mice from its own windows to forward them.
  ASSERT_EQ(b.host->client({"send", "claim_focus"}).status, 0);
  ASSERT_TRUE(window_a->wait_for(grabbed_away, kX11Limit)) << at_a().log_text();
  tap_reaches_b_only();
  EXPECT_FALSE(lines_with(at_b().log_text(), "[Input trace] in from " + a.host->address()).empty());
}

// Motion of a second pointer pushes A's pointer off A's right edge, where the layout puts B's
// screen; the keys typed next land on B's display, not on A's.
TEST_F(InputX11Process, ThePointerPushedOffTheEdgeTakesTheKeysToTheOtherDisplay) {
  // Xvfb's 1920 pixels at 100 dots per inch are 508 mm wide.
  start(508, false);
  ASSERT_FALSE(HasFatalFailure());

  // Pushed right until the crossing happens: the engine may still be reading its screens when
  // the first push arrives, so each push waits a little for the hand-over.
  person->move_to(1800, 540);
  bool crossed = false;
  for (auto deadline = std::chrono::steady_clock::now() + kX11Limit;
       !crossed && std::chrono::steady_clock::now() < deadline;) {
    person->move_by(200, 0);
    crossed = at_a().wait_for_log("[Screen layout] Pointer moved to computer-2's screen.", 200ms);
  }
  ASSERT_TRUE(crossed) << at_a().log_text();
  EXPECT_TRUE(
      at_b().wait_for_log("keyboard and mouse are on this computer's screen now", kX11Limit))
      << at_b().log_text();
  ASSERT_TRUE(window_a->wait_for(grabbed_away, kX11Limit)) << at_a().log_text();
  tap_reaches_b_only();
}

}  // namespace
}  // namespace veldrune::testing
