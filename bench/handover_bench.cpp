// How long the pointer takes to go from one computer's screen to the next on the real X11
// platform: two engines, each in a network namespace of its own on one bridge and on an Xvfb
// display of its own, with B's screen placed right of A's. A person (an XInput2 master of the
// benchmark's own) pushes A's pointer past A's right edge; the hand-over is timed from that
// motion until B's display reports the first pointer event the engine makes there. Then the
// person pushes on until the pointer is back on A, and the next crossing starts; 200 crossings,
// median and 99th percentile.
//
// The crossings run twice: with nothing copied, then with 10 MiB of text copied on A (once both
// engines have taken it up): the hand-over must not depend on what is on the clipboard.
//
// Beside it, measured in the same run: the floor nothing can go below, one XTest motion until
// its event is reported, on each display.
//
// Prints figures beside the goal; asserts nothing. Everything it starts is stopped and every
// namespace removed, also after a failure part-way.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/testing/log_lines.hpp"
#include "daemon/linux/clipboard.hpp"
#include "daemon/linux/testing/x_test_client.hpp"
#include "daemon/linux/testing/xvfb.hpp"
#include "engine_rig.hpp"
#include "input_pair.hpp"
#include "xi_events.hpp"

namespace {

using namespace veldrune::bench;
using veldrune::testing::occurrences;
using veldrune::testing::Person;

constexpr int kCrossings = 200;
constexpr std::size_t kLargeClipboard = 10 << 20;
constexpr double kGoalP99Ms = 2;
// Xvfb's 1920 pixels at 100 dots per inch are 508 mm wide: B's screen starts where A's ends.
constexpr std::int64_t kScreenMm = 508;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One XTest motion on a display of its own connection until the display reports it.
std::vector<double> x_floor(const std::string& display, XiEvents& heard) {
  std::vector<double> out;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return out;
  for (int i = 0; i < kCrossings; ++i) {
    heard.drain();  // one motion is reported twice, raw and as the master's motion
    auto start = Clock::now();
    XTestFakeRelativeMotionEvent(d, i % 2 == 0 ? 1 : -1, 0, CurrentTime);
    XFlush(d);
    if (!heard.next(2000ms)) break;
    out.push_back(millis(Clock::now() - start));
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace

int main() {
  catch_interrupts();
  TwoDisplayLan rig("handover-bench");
  if (!rig.ready()) return 1;
  auto& display_a = rig.display_a;
  auto& display_b = rig.display_b;
  Lan& lan = rig.lan;
  InputPair pair(kScreenMm);
  Person person(display_a.display());
  // Raw motion of any device, and motion of a master pointer: the engine may move B's pointer by
  // XTest or by a warp.
  XiEvents at_a(display_a.display(), {XI_RawMotion}, {XI_Motion});
  XiEvents at_b(display_b.display(), {XI_RawMotion}, {XI_Motion});
  if (!person.ok() || !at_a.ok() || !at_b.ok()) {
    std::puts("the displays could not be opened");
    return 1;
  }
  if (!start_pair(lan, pair, {}, {display_a.display(), display_b.display()})) return 1;
  Engine& a = lan.engines()[0];

  const std::string over = "[Screen layout] Pointer moved to computer-2's screen.";
  const std::string back = "[Screen layout] Pointer is back on this computer's screen.";
  // Pushes until A's log counts one more of `line`; false when that never happens.
  auto push_until = [&](int dx, const std::string& line) {
    const std::size_t before = occurrences(a.box.log(), line);
    auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline && !interrupted) {
      person.move_by(dx, 0);
      if (poll_until([&] { return occurrences(a.box.log(), line) > before; }, 200ms)) return true;
    }
    return false;
  };
  // The first crossing waits for the engines to finish reading their screens; not counted.
  person.move_to(1800, 540);
  if (!push_until(200, over) || !push_until(-300, back)) {
    std::puts("the pointer never crossed to B and back");
    return 1;
  }

  // kCrossings hand-overs, each from the motion past A's edge to B's first event, and how many
  // never arrived.
  struct Round {
    std::vector<double> handovers;
    int missed = 0;
  };
  auto cross_back_and_forth = [&] {
    Round round;
    for (int i = 0; i < kCrossings && !interrupted; ++i) {
      person.move_to(1900, 540);
      at_b.drain();
      const std::size_t crossed = occurrences(a.box.log(), over);
      auto start = Clock::now();
      person.move_by(100, 0);
      bool arrived = at_b.next(2000ms);
      auto end = Clock::now();
      if (!arrived || !poll_until([&] { return occurrences(a.box.log(), over) > crossed; }, 5s)) {
        ++round.missed;
      } else {
        round.handovers.push_back(millis(end - start));
      }
      if (!push_until(-300, back)) {
        std::printf("the pointer did not come back after crossing %d\n", i + 1);
        break;
      }
    }
    return round;
  };
  Round plain = cross_back_and_forth();

  // A copy on A, taken up by A and carried to B before the crossings start again.
  Engine& b = lan.engines()[1];
  veldrune::LinuxClipboard copier(display_a.display());
  std::string text;
  text.reserve(kLargeClipboard + 32);
  for (std::size_t i = 0; text.size() < kLargeClipboard; ++i) text += fmt::format("line {}\n", i);
  text.resize(kLargeClipboard);
  const std::string applied = "[ClipboardSync] Applied text to clipboard";
  const std::size_t applied_before = occurrences(b.box.log(), applied);
  const bool copied =
      copier.set_text(text) &&
      poll_until([&] { return occurrences(b.box.log(), applied) > applied_before; }, 60s);
  if (!copied) std::puts("the 10 MiB copy did not reach B; crossing with it on A only");
  Round large = cross_back_and_forth();

  Spread floor_a = spread(x_floor(display_a.display(), at_a));
  Spread floor_b = spread(x_floor(display_b.display(), at_b));
  std::printf("Hand-over from A's right edge to B's screen, %d crossings each (milliseconds)\n",
              kCrossings);
  auto row = [](const char* what, const Round& round) {
    Spread s = spread(round.handovers);
    std::printf("  %-40s median %7.3f   p99 %7.3f%s\n", what, s.median, s.p99,
                round.missed ? fmt::format("   ({} missed)", round.missed).c_str() : "");
  };
  row("motion on A to the first event on B", plain);
  row("the same, 10 MiB of text copied on A", large);
  std::printf("floor, measured in the same run:\n");
  std::printf("  %-40s median %7.3f   p99 %7.3f\n", "XTest motion reported, A's display",
              floor_a.median, floor_a.p99);
  std::printf("  %-40s median %7.3f   p99 %7.3f\n", "XTest motion reported, B's display",
              floor_b.median, floor_b.p99);
  auto met = [](const Round& round) {
    return !round.handovers.empty() && round.missed == 0 &&
           spread(round.handovers).p99 <= kGoalP99Ms;
  };
  std::printf("goal p99 <= %.0f ms, whatever is copied: %s\n", kGoalP99Ms,
              met(plain) && met(large) ? "met" : "missed");
  return 0;
}
