// How long the pointer takes to go from one computer's screen to the next on the real X11
// platform: two engines, each in a network namespace of its own on one bridge and on an Xvfb
// display of its own, with B's screen placed right of A's. A person (an XInput2 master of the
// benchmark's own) pushes A's pointer past A's right edge; the hand-over is timed from that
// motion until B's display reports the first pointer event the engine makes there. Then the
// person pushes on until the pointer is back on A, and the next crossing starts; 200 crossings,
// median and 99th percentile. Each crossing is also given ended by the first sign that B's
// display made the move: its event seen by the bench, or B's engine hearing the display confirm
// it, whichever comes first (B's mark), so that the bench's own late wake-ups do not count.
//
// The crossings run twice: with nothing copied, then with 10 MiB of text copied on A (once both
// engines have taken it up): the hand-over must not depend on what is on the clipboard.
//
// Beside it, measured in the same run: the floor nothing can go below, one XTest motion until
// its event is reported, on each display.
//
// Where the time goes: each engine marks the hops of a crossing (hop_marks, switched on here by
// the variable that names each engine's marks file), and for the slowest crossings of a round
// the bench prints the time between hops beside the median crossing's. Beside them, the time
// the threads on the crossing's way (both X servers, A's capture thread, B's session threads
// and the bench's own) spent ready to run but waiting for a CPU during that crossing, summed
// over the threads (two waiting at once count twice): time no wait of the engines' own explains.
//
// Prints figures beside the goal; asserts nothing. Everything it starts is stopped and every
// namespace removed, also after a failure part-way.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/input/hop_marks.hpp"
#include "core/testing/log_lines.hpp"
#include "core/threads.hpp"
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

using veldrune::hop_marks::Hop;
using veldrune::hop_marks::Mark;

// One crossing as the bench saw it, in CLOCK_MONOTONIC nanoseconds: the motion sent on A, the
// event reported on B; and the time the threads on its way waited for a CPU meanwhile.
struct Timed {
  std::int64_t start = 0, end = 0;
  std::int64_t cpu_wait = 0;
  double ms() const { return double(end - start) / 1e6; }
};

// The threads a crossing passes through: every thread of the processes named with an empty
// prefix, else those whose name starts with the prefix.
struct Watched {
  pid_t pid;
  std::string prefix;
};

// Nanoseconds the watched threads have spent runnable but not running (the second field of
// each thread's schedstat), summed; threads that ended meanwhile are not counted.
std::int64_t cpu_wait_ns(const std::vector<Watched>& watched) {
  std::int64_t sum = 0;
  for (const Watched& w : watched) {
    std::error_code ec;
    const fs::path tasks = fs::path("/proc") / std::to_string(w.pid) / "task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      if (!w.prefix.empty() && !read_all(task.path() / "comm").starts_with(w.prefix)) continue;
      std::istringstream fields(read_all(task.path() / "schedstat"));
      std::int64_t ran = 0, waited = 0;
      if (fields >> ran >> waited) sum += waited;
    }
  }
  return sum;
}

// The X server of a display such as ":3", from the lock file it keeps; -1 when unknown.
pid_t x_server_pid(const std::string& display) {
  std::istringstream lock(read_all("/tmp/.X" + display.substr(1) + "-lock"));
  long pid = -1;
  lock >> pid;
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// The first mark of `hop` in [from, until); 0 when none.
std::int64_t first_mark(const std::vector<Mark>& marks, Hop hop, std::int64_t from,
                        std::int64_t until) {
  for (const Mark& m : marks) {
    if (m.hop == hop && m.ns >= from && m.ns < until) return m.ns;
  }
  return 0;
}

// The last mark of `hop` in [from, until]; 0 when none.
std::int64_t last_mark(const std::vector<Mark>& marks, Hop hop, std::int64_t from,
                       std::int64_t until) {
  std::int64_t found = 0;
  for (const Mark& m : marks) {
    if (m.hop == hop && m.ns >= from && m.ns <= until) found = m.ns;
  }
  return found;
}

constexpr const char* kStages[] = {
    "A's display wakes A's capture thread",  // motion sent -> capture thread woke
    "A reads the raw motion",                // -> raw motion read
    "A reads the barrier hit",               // -> barrier hit read
    "A decides the crossing",             // -> decided
    "cross_in handed to the socket",      // -> sent
    "to B's session thread",              // -> request read on B
    "B decodes and dispatches it",        // -> handler begun
    "B checks, lets keys go",             // -> keys released
    "B asks its display for the move",    // -> warp sent
    "B's display to the bench",           // -> event seen by the bench
    "(B's display confirms the move)",    // warp sent -> XSync back
    "(cross_ok back on A)",               // answer written on B -> read on A
};
constexpr std::size_t kStageCount = std::size(kStages);

// The time of each stage of one crossing in ms (NaN where a hop left no mark).
std::vector<double> stages_of(const Timed& t, std::int64_t next_start, const std::vector<Mark>& a,
                              const std::vector<Mark>& b) {
  const std::int64_t until = next_start;
  const std::int64_t read = first_mark(a, Hop::kEdgeEventRead, t.start, until);
  const std::int64_t woke = read ? last_mark(a, Hop::kCaptureWoke, t.start, read) : 0;
  const std::int64_t motion = read ? last_mark(a, Hop::kMotionRead, t.start, read) : 0;
  const std::int64_t decided = first_mark(a, Hop::kEdgeDecided, t.start, until);
  const std::int64_t sent = first_mark(a, Hop::kRequestSent, t.start, until);
  const std::int64_t begun = first_mark(b, Hop::kCrossInBegun, t.start, until);
  const std::int64_t request_read = begun ? last_mark(b, Hop::kRequestRead, t.start, begun) : 0;
  const std::int64_t released = begun ? first_mark(b, Hop::kKeysReleased, begun, until) : 0;
  const std::int64_t warp = begun ? first_mark(b, Hop::kWarpSent, begun, until) : 0;
  const std::int64_t placed = warp ? first_mark(b, Hop::kPointerPlaced, warp, until) : 0;
  const std::int64_t written = placed ? first_mark(b, Hop::kAnswerWritten, placed, until) : 0;
  const std::int64_t answer = sent ? first_mark(a, Hop::kAnswerRead, sent, until) : 0;
  const std::int64_t points[] = {t.start, woke, motion, read, decided, sent, request_read, begun, released, warp,
                                 t.end};
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < std::size(points); ++i) {
    out.push_back(points[i] && points[i + 1] ? double(points[i + 1] - points[i]) / 1e6 : NAN);
  }
  out.push_back(warp && placed ? double(placed - warp) / 1e6 : NAN);
  out.push_back(written && answer ? double(answer - written) / 1e6 : NAN);
  return out;
}

// For the slowest crossings of a round, each stage's time beside the median crossing's and
// beside each stage's own median and 99th percentile over the round. With
// VELDRUNE_BENCH_HOPS_CSV naming a file, every crossing's stages are added to it as well, for
// figures over many runs.
void print_breakdown(const char* round, const std::vector<Timed>& timed,
                     const std::vector<Mark>& a, const std::vector<Mark>& b) {
  if (timed.empty()) return;
  std::vector<std::vector<double>> stages;
  for (std::size_t i = 0; i < timed.size(); ++i) {
    const std::int64_t next = i + 1 < timed.size() ? timed[i + 1].start : INT64_MAX;
    stages.push_back(stages_of(timed[i], next, a, b));
  }
  if (const char* csv = std::getenv("VELDRUNE_BENCH_HOPS_CSV"); csv != nullptr && *csv != '\0') {
    if (std::FILE* out = std::fopen(csv, "a")) {
      for (std::size_t i = 0; i < timed.size(); ++i) {
        std::fprintf(out, "%s,%.3f", round, timed[i].ms());
        for (double v : stages[i]) std::fprintf(out, ",%.3f", v);
        std::fprintf(out, "\n");
      }
      std::fclose(out);
    }
  }
  std::vector<std::size_t> order(timed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return timed[x].ms() > timed[y].ms(); });
  const std::size_t median = order[order.size() / 2];
  const std::size_t shown = std::min<std::size_t>(5, order.size());
  std::printf("    %-36s %7s %7s %8s", "where the time went (ms)", "median", "p99", "median#");
  for (std::size_t k = 0; k < shown; ++k) std::printf("  slow#%zu", k + 1);
  std::printf("\n");
  auto cell = [](double v) {
    if (std::isnan(v)) {
      std::printf(" %7s", "-");
    } else {
      std::printf(" %7.3f", v);
    }
  };
  for (std::size_t s = 0; s < kStageCount; ++s) {
    std::vector<double> all;
    for (const auto& row : stages) {
      if (!std::isnan(row[s])) all.push_back(row[s]);
    }
    Spread over = spread(all);
    std::printf("    %-36s", kStages[s]);
    cell(all.empty() ? NAN : over.median);
    cell(all.empty() ? NAN : over.p99);
    std::printf(" ");
    cell(stages[median][s]);
    for (std::size_t k = 0; k < shown; ++k) {
      std::printf(" ");
      cell(stages[order[k]][s]);
    }
    std::printf("\n");
  }
  auto whole_row = [&](const char* what, auto value) {
    std::vector<double> all;
    for (const Timed& t : timed) all.push_back(value(t));
    Spread over = spread(all);
    std::printf("    %-36s", what);
    cell(over.median);
    cell(over.p99);
    std::printf(" ");
    cell(value(timed[median]));
    for (std::size_t k = 0; k < shown; ++k) {
      std::printf(" ");
      cell(value(timed[order[k]]));
    }
    std::printf("\n");
  };
  whole_row("whole hand-over", [](const Timed& t) { return t.ms(); });
  whole_row("[on the way, waiting for a CPU]",
            [](const Timed& t) { return double(t.cpu_wait) / 1e6; });
  whole_row("whole hand-over less those waits",
            [](const Timed& t) { return t.ms() - double(t.cpu_wait) / 1e6; });
}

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
  // The bench's own wake-up when B's display reports the event is no part of the hand-over:
  // not to wait behind a busy CPU's running thread for it, the measuring thread asks for the
  // shortest slices, as the engine's threads on the crossing's way do.
  veldrune::prefer_short_slices();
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
  const std::string marks_a = (rig.folder.path() / "hops-a").string();
  const std::string marks_b = (rig.folder.path() / "hops-b").string();
  const Env marks_of_a{{veldrune::hop_marks::kVariable, marks_a}};
  const Env marks_of_b{{veldrune::hop_marks::kVariable, marks_b}};
  if (!start_pair(lan, pair, {}, {display_a.display(), display_b.display()},
                  {marks_of_a, marks_of_b})) {
    return 1;
  }
  Engine& a = lan.engines()[0];
  const std::vector<Watched> on_the_way = {{x_server_pid(display_a.display()), ""},
                                           {x_server_pid(display_b.display()), ""},
                                           {a.pid, "veldrune-event"},
                                           {lan.engines()[1].pid, "veldrune-peer-s"},
                                           {::getpid(), ""}};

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
    std::vector<Timed> timed;
    int missed = 0;
  };
  auto cross_back_and_forth = [&] {
    Round round;
    for (int i = 0; i < kCrossings && !interrupted; ++i) {
      person.move_to(1900, 540);
      at_a.drain();  // A's display would otherwise queue every motion of the round for it
      at_b.drain();
      const std::size_t crossed = occurrences(a.box.log(), over);
      const std::int64_t waited_before = cpu_wait_ns(on_the_way);
      const std::int64_t start_ns = veldrune::hop_marks::now_ns();
      auto start = Clock::now();
      // The motion goes out without waiting for A's display to answer: the bench would watch
      // B only after that round trip, and a late answer from A would count as hand-over time.
      XTestFakeRelativeMotionEvent(person.display(), 100, 0, CurrentTime);
      XFlush(person.display());
      bool arrived = at_b.next(2000ms);
      auto end = Clock::now();
      const std::int64_t end_ns = veldrune::hop_marks::now_ns();
      const std::int64_t waited = cpu_wait_ns(on_the_way) - waited_before;
      person.sync();
      if (!arrived || !poll_until([&] { return occurrences(a.box.log(), over) > crossed; }, 5s)) {
        ++round.missed;
      } else {
        round.handovers.push_back(millis(end - start));
        round.timed.push_back({start_ns, end_ns, waited});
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
  const std::vector<Mark> hops_a = veldrune::hop_marks::read(marks_a);
  const std::vector<Mark> hops_b = veldrune::hop_marks::read(marks_b);
  // The same crossings, each ended by the first sign that B's display has made the move: the
  // bench seeing its event, or B's engine hearing its display confirm it. Both wait for a
  // thread to wake after the display made the move, so a late wake of only one of them (the
  // bench's reader, which is no part of a hand-over) does not count.
  auto first_sign = [&](const Round& round) {
    Round out;
    out.missed = round.missed;
    for (std::size_t i = 0; i < round.timed.size(); ++i) {
      const std::int64_t next = i + 1 < round.timed.size() ? round.timed[i + 1].start : INT64_MAX;
      Timed t = round.timed[i];
      if (std::int64_t placed = first_mark(hops_b, Hop::kPointerPlaced, t.start, next)) {
        t.end = std::min(t.end, placed);
      }
      out.timed.push_back(t);
      out.handovers.push_back(t.ms());
    }
    return out;
  };
  const Round plain_sign = first_sign(plain);
  const Round large_sign = first_sign(large);
  row("motion on A to the first event on B", plain);
  row("  ended by the first sign of the move", plain_sign);
  print_breakdown("plain", plain.timed, hops_a, hops_b);
  row("the same, 10 MiB of text copied on A", large);
  row("  ended by the first sign of the move", large_sign);
  print_breakdown("copied", large.timed, hops_a, hops_b);
  std::printf("floor, measured in the same run:\n");
  std::printf("  %-40s median %7.3f   p99 %7.3f\n", "XTest motion reported, A's display",
              floor_a.median, floor_a.p99);
  std::printf("  %-40s median %7.3f   p99 %7.3f\n", "XTest motion reported, B's display",
              floor_b.median, floor_b.p99);
  auto met = [](const Round& round) {
    return !round.handovers.empty() && round.missed == 0 &&
           spread(round.handovers).p99 <= kGoalP99Ms;
  };
  std::printf("goal p99 <= %.0f ms, whatever is copied: %s as the bench sees the event, %s by "
              "the first sign of the move\n",
              kGoalP99Ms, met(plain) && met(large) ? "met" : "missed",
              met(plain_sign) && met(large_sign) ? "met" : "missed");
  return 0;
}
