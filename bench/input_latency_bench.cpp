// How fast a key typed on one computer arrives on another, and what streaming the pointer
// costs: two engines on the X11 platform, each in a network namespace of its own on one bridge
// and on an Xvfb display of its own. B claims the focus, so A forwards its keyboard and mouse.
//
// Latency: a key pressed on A's display (through an XInput2 master of the benchmark's own, as
// a person at a second keyboard) until B's display reports it as an XI2 raw event; 6 runs of
// 1,000 keys after a warm-up of as many, median and 99th percentile. Beside it, measured in the
// same run: the floor of the two parts nothing can go below, XTest to XI2 on one display, and one
// UDP datagram between the two namespaces.
//
// Under clipboard load: the same keys while 10 MiB copies flow from A's display to B's through
// the two engines' clipboard sharing, one new copy every 0.5 s.
//
// Cost: the CPU of A's sender and B's receiver thread (and of each engine in all) while 1,000
// relative moves per second stream for 10 s, and while nothing is typed for 5 s.
//
// Prints figures beside their goals; asserts nothing. Everything it starts is stopped and every
// namespace removed, also after a failure part-way.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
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
using veldrune::testing::Person;
using veldrune::testing::TestWindow;

constexpr int kRuns = 6;
constexpr int kKeys = 1000;
constexpr unsigned kKeyA = 38;  // X key code of A on a PC keyboard
constexpr double kGoalMedianUs = 250;
constexpr double kGoalP99Us = 1000;
constexpr double kGoalCpuPercent = 5;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One datagram from A's namespace to B's, 1,000 times, each timed from send to receipt.
std::vector<double> udp_floor(const std::string& ns_a, const std::string& ns_b) {
  constexpr std::uint16_t kPort = 47811;
  int from = udp_socket_in(ns_a, 0), to = udp_socket_in(ns_b, kPort);
  std::vector<double> out;
  if (from >= 0 && to >= 0) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "10.231.1.2", &b.sin_addr);
    char bytes[55] = {};
    for (int i = 0; i < kKeys; ++i) {
      auto start = Clock::now();
      ::sendto(from, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&b), sizeof b);
      pollfd p{to, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1 || ::recv(to, bytes, sizeof bytes, 0) < 0) break;
      out.push_back(micros(Clock::now() - start));
    }
  }
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  return out;
}

// XTest key events on one display until its raw event is heard: the X server's own share.
std::vector<double> x_floor(const std::string& display, XiEvents& heard) {
  std::vector<double> out;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return out;
  for (int i = 0; i < kKeys; ++i) {
    auto start = Clock::now();
    XTestFakeKeyEvent(d, kKeyA, i % 2 == 0, CurrentTime);
    XFlush(d);
    if (!heard.next()) break;
    out.push_back(micros(Clock::now() - start));
  }
  XCloseDisplay(d);
  return out;
}

// Keys pressed on A's display by the person until B's display reports them.
std::vector<double> through_engines(Person& person, XiEvents& at_b) {
  std::vector<double> out;
  for (int i = 0; i < kKeys && !interrupted; ++i) {
    auto start = Clock::now();
    XTestFakeKeyEvent(person.display(), kKeyA, i % 2 == 0, CurrentTime);
    XFlush(person.display());
    if (!at_b.next()) {
      std::printf("key %d never arrived on B\n", i);
      break;
    }
    out.push_back(micros(Clock::now() - start));
  }
  return out;
}

// Keys as above while a 10 MiB text is copied anew on A's display every 0.5 s (each copy is
// read by A's engine and sent to B's, which puts it on B's display): at least `copies` copies
// made while keys are timed.
std::vector<double> through_engines_while_copying(Person& person, XiEvents& at_b,
                                                  const std::string& display_a, int copies) {
  std::atomic<int> made{0};
  std::atomic<bool> copying{true};
  std::thread copier([&] {
    veldrune::LinuxClipboard owner(display_a);
    std::string text(10 << 20, 'c');
    while (copying.load()) {
      const int n = made.load();
      std::memcpy(text.data(), &n, sizeof n);
      if (owner.set_text(text)) ++made;
      std::this_thread::sleep_for(500ms);
    }
  });
  std::vector<double> out;
  while (made.load() < copies && !interrupted) {
    std::vector<double> batch = through_engines(person, at_b);
    if (batch.size() != kKeys) break;
    out.insert(out.end(), batch.begin(), batch.end());
  }
  copying = false;
  copier.join();
  return out;
}

// CPU ticks of the threads of a process whose name is `name`, and of the whole process.
std::pair<long, long> ticks_of(pid_t pid, const std::string& name) {
  long threads = 0;
  for (const auto& [tid, entry] : thread_ticks(pid)) {
    if (entry.first == name) threads += entry.second;
  }
  return {threads, cpu_ticks(pid)};
}

struct Cost {
  double sender = 0, capture = 0, engine_a = 0, receiver = 0, engine_b = 0;
};

// What A and B spend while `work` runs.
Cost cost_while(pid_t a, pid_t b, const std::function<void()>& work) {
  auto before_sender = ticks_of(a, "veldrune-input-");
  auto before_capture = ticks_of(a, "veldrune-event-");
  auto before_receiver = ticks_of(b, "veldrune-input-");
  auto start = Clock::now();
  work();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto after_sender = ticks_of(a, "veldrune-input-");
  auto after_capture = ticks_of(a, "veldrune-event-");
  auto after_receiver = ticks_of(b, "veldrune-input-");
  const double percent = 100.0 / double(::sysconf(_SC_CLK_TCK)) / seconds;
  return {(after_sender.first - before_sender.first) * percent,
          (after_capture.first - before_capture.first) * percent,
          (after_sender.second - before_sender.second) * percent,
          (after_receiver.first - before_receiver.first) * percent,
          (after_receiver.second - before_receiver.second) * percent};
}

// 1,000 relative moves a second by the person on A, right and back, for the span.
void stream_moves(Person& person, std::chrono::seconds span) {
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  auto end = Clock::now() + span;
  for (int i = 0; Clock::now() < end && !interrupted; ++i) {
    XTestFakeRelativeMotionEvent(person.display(), i % 2 == 0 ? 1 : -1, 0, CurrentTime);
    XFlush(person.display());
    next.tv_nsec += 1'000'000;
    if (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, ++next.tv_sec;
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  XSync(person.display(), False);
}

}  // namespace

int main() {
  catch_interrupts();
  TwoDisplayLan rig("input-bench");
  if (!rig.ready()) return 1;
  auto& display_a = rig.display_a;
  auto& display_b = rig.display_b;
  Lan& lan = rig.lan;
  InputPair pair;
  Person person(display_a.display());
  TestWindow window_a(display_a.display());
  XiEvents at_b(display_b.display(), {XI_RawKeyPress, XI_RawKeyRelease});
  if (!person.ok() || window_a.display() == nullptr || !at_b.ok()) {
    std::puts("the displays could not be opened");
    return 1;
  }
  if (!start_pair(lan, pair, {}, {display_a.display(), display_b.display()})) return 1;
  Engine& a = lan.engines()[0];
  Engine& b = lan.engines()[1];
  run({VELDRUNE_BENCH_AGENT, "send", "claim_focus"}, b.box.env);
  auto grabbed = [](const std::vector<XEvent>& events) {
    return std::any_of(events.begin(), events.end(), [](const XEvent& e) {
      return e.type == FocusOut && e.xfocus.mode == NotifyGrab;
    });
  };
  if (!window_a.wait_for(grabbed, 20000ms)) {
    std::puts("A never started forwarding");
    return 1;
  }

  // The engines finish starting (state document, sharing services) while these keys go; they
  // are not counted.
  std::size_t warm = through_engines(person, at_b).size();
  std::printf("Warm-up: %zu keys through the engines, not counted\n", warm);
  std::printf("Key from A's display to B's display, %d keys a run (microseconds)\n", kKeys);
  std::printf("%-5s %10s %10s   %s\n", "run", "median", "p99",
              "floor: XTest->XI2 median/p99, UDP median/p99, sum of medians");
  bool goal_met = true;
  for (int run = 1; run <= kRuns && !interrupted; ++run) {
    Spread x = spread(x_floor(display_b.display(), at_b));
    Spread udp = spread(udp_floor(lan.host_namespaces()[0], lan.host_namespaces()[1]));
    std::vector<double> samples = through_engines(person, at_b);
    Spread key = spread(samples);
    bool met = samples.size() == kKeys && key.median <= kGoalMedianUs && key.p99 <= kGoalP99Us;
    goal_met &= met;
    std::printf("%-5d %10.1f %10.1f   %.1f/%.1f, %.1f/%.1f, %.1f%s\n", run, key.median, key.p99,
                x.median, x.p99, udp.median, udp.p99, 2 * x.median + udp.median,
                samples.size() == kKeys ? "" : "  (keys lost)");
  }
  std::printf("goal median <= %.0f us and p99 <= %.0f us in every run: %s\n", kGoalMedianUs,
              kGoalP99Us, goal_met ? "met" : "missed");
  std::puts("(the floor sum counts XTest->XI2 twice: once on A's display, once on B's)");

  // The same keys while the clipboard carries 10 MiB copies from A to B.
  const std::string applied = "[ClipboardSync] Applied text to clipboard (10485760 chars)";
  auto count_applied = [&] { return veldrune::testing::occurrences(b.box.log(), applied); };
  const std::size_t applied_before = count_applied();
  Spread quiet = spread(through_engines(person, at_b));
  Spread loaded = spread(through_engines_while_copying(person, at_b, display_a.display(), 6));
  std::printf("\nKey from A to B while 10 MiB clipboard copies flow A -> B every 0.5 s (us)\n");
  std::printf("  quiet just before:   median %8.1f   p99 %8.1f\n", quiet.median, quiet.p99);
  std::printf("  while copying:       median %8.1f   p99 %8.1f   (%zu copies applied on B)\n",
              loaded.median, loaded.p99, count_applied() - applied_before);

  Cost moving = cost_while(a.pid, b.pid, [&] { stream_moves(person, 10s); });
  Cost idle = cost_while(a.pid, b.pid, [] {
    auto end = Clock::now() + 5s;
    while (Clock::now() < end && !interrupted) std::this_thread::sleep_for(100ms);
  });
  std::printf("\nCPU, percent of one core     %12s %12s\n", "1000 moves/s", "idle");
  std::printf("A sender thread              %12.2f %12.2f\n", moving.sender, idle.sender);
  std::printf("A capture thread             %12.2f %12.2f\n", moving.capture, idle.capture);
  std::printf("A engine in all              %12.2f %12.2f\n", moving.engine_a, idle.engine_a);
  std::printf("B receiver thread            %12.2f %12.2f\n", moving.receiver, idle.receiver);
  std::printf("B engine in all              %12.2f %12.2f\n", moving.engine_b, idle.engine_b);
  std::printf(
      "goal sender and receiver <= %.0f%% each while moving: %s\n", kGoalCpuPercent,
      moving.sender <= kGoalCpuPercent && moving.receiver <= kGoalCpuPercent ? "met" : "missed");
  return 0;
}
