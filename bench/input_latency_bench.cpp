// How fast a key typed on one computer arrives on another, and what streaming the pointer
// costs: two engines on the X11 platform, each in a network namespace of its own on one bridge
// and on an Xvfb display of its own. B claims the focus, so A forwards its keyboard and mouse.
//
// Latency: a key pressed on A's display (through an XInput2 master of the benchmark's own, as
// a person at a second keyboard) until B's display reports it as an XI2 raw event, median and
// 99th percentile, after a warm-up of 1,000 keys: keys back to back (6 runs of 1,000), 5 ms
// apart (3 runs of 1,000) and 50 ms apart (2 runs of 300), since a thread that falls asleep
// between keys shows only when they are spaced. Beside each run, measured in the same run and
// at the same spacing: the floor nothing can go below, XTest to XI2 on one display plus one
// UDP datagram between the two namespaces. Each key is then split into its hops by the marks
// both engines leave (hop_marks): A's display and capture, the stream, the tag, the send, the
// network with B's receiver waking, B's checks, the injection, and B's display answering.
//
// Under clipboard load: the same keys while 10 MiB copies flow from A's display to B's through
// the two engines' clipboard sharing, one new copy every 0.5 s.
//
// Cost: the CPU of each engine in all (and of A's sender and capture threads and B's receiver
// thread) while 1,000 relative moves per second stream for 10 s, and while nothing is typed
// for 5 s; beside them the floor, two bare threads that forward the same motions (MotionFloor).
//
// With the argument "cost" only the cost is measured (the keys are skipped).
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
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/input/hop_marks.hpp"
#include "core/testing/log_lines.hpp"
#include "daemon/linux/clipboard.hpp"
#include "daemon/linux/testing/x_test_client.hpp"
#include "daemon/linux/testing/xvfb.hpp"
#include "engine_rig.hpp"
#include "input_pair.hpp"
#include "xi_events.hpp"

namespace {

using namespace veldrune::bench;
using veldrune::hop_marks::Hop;
using veldrune::hop_marks::Mark;
using veldrune::testing::Person;
using veldrune::testing::TestWindow;

constexpr int kKeys = 1000;
constexpr unsigned kKeyA = 38;  // X key code of A on a PC keyboard
constexpr double kGoalMedianUs = 250;
constexpr double kGoalP99TimesFloor = 2;
constexpr double kGoalCpuPercent = 5;

// How keys are spaced in a series of runs: start to start, 0 for back to back.
struct Spacing {
  const char* name;
  std::chrono::microseconds gap;
  int runs;
  int keys;
};
constexpr Spacing kSpacings[] = {
    {"back to back", std::chrono::microseconds(0), 6, kKeys},
    {"5 ms apart", std::chrono::microseconds(5000), 3, kKeys},
    {"50 ms apart", std::chrono::microseconds(50000), 2, 300},
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sleeps until the next start when keys are spaced; the first call sets the pace.
class Pace {
 public:
  explicit Pace(std::chrono::microseconds gap) : gap_(gap) {}
  void wait() {
    if (gap_.count() == 0) return;
    if (next_.tv_sec == 0 && next_.tv_nsec == 0) ::clock_gettime(CLOCK_MONOTONIC, &next_);
    std::int64_t ns = next_.tv_nsec + gap_.count() * 1000;
    next_.tv_sec += ns / 1'000'000'000;
    next_.tv_nsec = ns % 1'000'000'000;
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr);
  }

 private:
  std::chrono::microseconds gap_;
  timespec next_{};
};

// One datagram from A's namespace to B's, 1,000 times, each timed from send to receipt.
std::vector<double> udp_floor(const std::string& ns_a, const std::string& ns_b, const Spacing& at) {
  constexpr std::uint16_t kPort = 47811;
  int from = udp_socket_in(ns_a, 0), to = udp_socket_in(ns_b, kPort);
  std::vector<double> out;
  if (from >= 0 && to >= 0) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "10.231.1.2", &b.sin_addr);
    char bytes[55] = {};
    Pace pace(at.gap);
    for (int i = 0; i < at.keys; ++i) {
      pace.wait();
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
std::vector<double> x_floor(const std::string& display, XiEvents& heard, const Spacing& at) {
  std::vector<double> out;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return out;
  Pace pace(at.gap);
  for (int i = 0; i < at.keys; ++i) {
    pace.wait();
    auto start = Clock::now();
    XTestFakeKeyEvent(d, kKeyA, i % 2 == 0, CurrentTime);
    XFlush(d);
    if (!heard.next()) break;
    out.push_back(micros(Clock::now() - start));
  }
  XCloseDisplay(d);
  return out;
}

// When one key was pressed and when B's display reported it (CLOCK_MONOTONIC, as the marks).
struct KeyTime {
  std::int64_t start_ns, end_ns;
  double micros() const { return double(end_ns - start_ns) / 1000; }
};

// Keys pressed on A's display by the person until B's display reports them.
std::vector<KeyTime> timed_keys(Person& person, XiEvents& at_b, const Spacing& at) {
  std::vector<KeyTime> out;
  Pace pace(at.gap);
  for (int i = 0; i < at.keys && !interrupted; ++i) {
    pace.wait();
    const std::int64_t start = veldrune::hop_marks::now_ns();
    XTestFakeKeyEvent(person.display(), kKeyA, i % 2 == 0, CurrentTime);
    XFlush(person.display());
    if (!at_b.next()) {
      std::printf("key %d never arrived on B\n", i);
      break;
    }
    out.push_back({start, veldrune::hop_marks::now_ns()});
  }
  return out;
}

std::vector<double> micros_of(const std::vector<KeyTime>& keys) {
  std::vector<double> out;
  for (const KeyTime& k : keys) out.push_back(k.micros());
  return out;
}

std::vector<double> through_engines(Person& person, XiEvents& at_b) {
  return micros_of(timed_keys(person, at_b, kSpacings[0]));
}

// The hops of a key in the order it passes them, with the engine that marks each.
struct KeyHop {
  Hop hop;
  bool on_b;
};
constexpr KeyHop kKeyHops[] = {{Hop::kKeyRead, false},     {Hop::kKeyQueued, false},
                               {Hop::kKeyTagged, false},   {Hop::kKeySent, false},
                               {Hop::kKeyReceived, true},  {Hop::kKeyChecked, true},
                               {Hop::kKeyInjected, true}};
// The stretch that ends at each hop, then the last one (to B's display answering).
constexpr const char* kStages[] = {
    "A's display and capture wake-up", "capture to stream", "tag",
    "send",  "network and B's receiver wake-up", "B's checks", "inject",
    "B's display answers"};
constexpr std::size_t kStageCount = std::size(kStages);
static_assert(kStageCount == std::size(kKeyHops) + 1);

// The marks of one engine, per hop, in time order.
class HopTimes {
 public:
  explicit HopTimes(const std::string& path) {
    for (const Mark& m : veldrune::hop_marks::read(path)) by_hop_[m.hop].push_back(m.ns);
    for (auto& [hop, times] : by_hop_) std::sort(times.begin(), times.end());
  }
  // The first mark of `hop` in [from, until]; none when there is none.
  std::optional<std::int64_t> first(Hop hop, std::int64_t from, std::int64_t until) const {
    auto it = by_hop_.find(hop);
    if (it == by_hop_.end()) return std::nullopt;
    auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
    if (at == it->second.end() || *at > until) return std::nullopt;
    return *at;
  }

 private:
  std::map<Hop, std::vector<std::int64_t>> by_hop_;
};

// How long after B's display answered a hop's mark may still come (see Breakdown::add).
constexpr std::int64_t kMarkSlackNs = 2'000'000;

// Each stage's durations (microseconds) over the keys whose every hop left a mark; a stage
// is negative when its end was marked before its start (the other thread ran first).
struct Breakdown {
  std::array<std::vector<double>, kStageCount> stages;
  std::size_t unmarked = 0;

  void add(const std::vector<KeyTime>& keys, const HopTimes& a, const HopTimes& b) {
    for (const KeyTime& key : keys) {
      std::array<std::int64_t, kStageCount + 1> at{};
      at.front() = key.start_ns;
      at.back() = key.end_ns;
      bool complete = true;
      for (std::size_t i = 0; i < std::size(kKeyHops) && complete; ++i) {
        // From the key's start, not from the hop before: B may read the packet before A's
        // sendto returns, and B's display may answer before B's injector returns.
        auto ns = (kKeyHops[i].on_b ? b : a)
                      .first(kKeyHops[i].hop, key.start_ns, key.end_ns + kMarkSlackNs);
        complete = ns.has_value();
        if (ns) at[i + 1] = *ns;
      }
      if (!complete) {
        ++unmarked;
        continue;
      }
      for (std::size_t s = 0; s < kStageCount; ++s) {
        stages[s].push_back(double(at[s + 1] - at[s]) / 1000);
      }
    }
  }

  void print() const {
    if (stages.front().empty()) {
      std::printf("  no key left every hop's mark (engines without the key marks?)\n");
      return;
    }
    std::printf("  %-36s %10s %10s\n", "hop (us)", "median", "p99");
    for (std::size_t s = 0; s < kStageCount; ++s) {
      Spread hop = spread(stages[s]);
      std::printf("  %-36s %10.1f %10.1f\n", kStages[s], hop.median, hop.p99);
    }
    if (unmarked > 0) std::printf("  (%zu keys left a hop unmarked, not split)\n", unmarked);
  }
};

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
  double floor_a = 0, floor_b = 0;  // MotionFloor's two threads
};

// The least that forwarding a motion can cost, measured beside the engines on the same
// stream: one thread reads each raw motion of the person's pointer on A's display and sends a
// 55-byte datagram from A's namespace; another receives it in B's namespace and moves B's
// pointer by XTest with one flush. No tags, checks or queues: what the X servers and the
// kernel charge each end per motion, with the same system calls an engine cannot do without.
class MotionFloor {
 public:
  MotionFloor(const std::string& display_a, const std::string& display_b, int device,
              const std::string& ns_a, const std::string& ns_b)
      : from_(udp_socket_in(ns_a, 0)), to_(udp_socket_in(ns_b, kPort)) {
    if (from_ < 0 || to_ < 0) return;
    reader_ = std::thread([this, display_a, device] { read(display_a, device); });
    injector_ = std::thread([this, display_b] { inject(display_b); });
  }
  ~MotionFloor() {
    running_ = false;
    if (reader_.joinable()) reader_.join();
    if (injector_.joinable()) injector_.join();
    if (from_ >= 0) ::close(from_);
    if (to_ >= 0) ::close(to_);
  }
  MotionFloor(const MotionFloor&) = delete;
  MotionFloor& operator=(const MotionFloor&) = delete;

  static constexpr const char* kReader = "floor-read";
  static constexpr const char* kInjector = "floor-inject";

 private:
  static constexpr std::uint16_t kPort = 47812;
  static constexpr int kStopCheckMs = 100;

  void read(const std::string& name, int device) {
    ::pthread_setname_np(::pthread_self(), kReader);
    Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{device, sizeof bits, bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "10.231.1.2", &b.sin_addr);
    char bytes[55] = {};
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    while (running_.load()) {
      if (::poll(&p, 1, kStopCheckMs) != 1) continue;
      XEventsQueued(d, QueuedAfterReading);
      while (XEventsQueued(d, QueuedAlready) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (!XGetEventData(d, &event.xcookie)) continue;
        XFreeEventData(d, &event.xcookie);
        ::sendto(from_, bytes, sizeof bytes, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&b),
                 sizeof b);
      }
    }
    XCloseDisplay(d);
  }

  void inject(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), kInjector);
    Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) return;
    char bytes[64];
    pollfd p{to_, POLLIN, 0};
    for (int n = 0; running_.load();) {
      if (::poll(&p, 1, kStopCheckMs) != 1) continue;
      if (::recv(to_, bytes, sizeof bytes, MSG_DONTWAIT) < 0) continue;
      XTestFakeMotionEvent(d, -1, 100 + (++n % 2), 100, CurrentTime);
      XFlush(d);
    }
    XCloseDisplay(d);
  }

  const int from_, to_;
  std::atomic<bool> running_{true};
  std::thread reader_, injector_;
};

// What A and B spend while `work` runs.
Cost cost_while(pid_t a, pid_t b, const std::function<void()>& work) {
  auto before_sender = ticks_of(a, "veldrune-input-");
  auto before_capture = ticks_of(a, "veldrune-event-");
  auto before_receiver = ticks_of(b, "veldrune-input-");
  auto before_floor_a = ticks_of(::getpid(), MotionFloor::kReader);
  auto before_floor_b = ticks_of(::getpid(), MotionFloor::kInjector);
  auto start = Clock::now();
  work();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto after_sender = ticks_of(a, "veldrune-input-");
  auto after_capture = ticks_of(a, "veldrune-event-");
  auto after_receiver = ticks_of(b, "veldrune-input-");
  auto after_floor_a = ticks_of(::getpid(), MotionFloor::kReader);
  auto after_floor_b = ticks_of(::getpid(), MotionFloor::kInjector);
  const double percent = 100.0 / double(::sysconf(_SC_CLK_TCK)) / seconds;
  return {(after_sender.first - before_sender.first) * percent,
          (after_capture.first - before_capture.first) * percent,
          (after_sender.second - before_sender.second) * percent,
          (after_receiver.first - before_receiver.first) * percent,
          (after_receiver.second - before_receiver.second) * percent,
          (after_floor_a.first - before_floor_a.first) * percent,
          (after_floor_b.first - before_floor_b.first) * percent};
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

// The key runs at each spacing with their hops, then keys while the clipboard is loaded.
void measure_keys(TwoDisplayLan& rig, Person& person, XiEvents& at_b, Engine& b,
                  const std::string& marks_a, const std::string& marks_b) {
  auto& display_a = rig.display_a;
  auto& display_b = rig.display_b;
  Lan& lan = rig.lan;
  bool goal_met = true;
  for (const Spacing& at : kSpacings) {
    std::printf("\nKey from A's display to B's display, %s, %d keys a run (microseconds)\n",
                at.name, at.keys);
    std::printf("%-5s %10s %10s   %s\n", "run", "median", "p99",
                "floor (XTest->XI2 + UDP, same spacing): median/p99 of each, sum");
    Breakdown hops;
    for (int run = 1; run <= at.runs && !interrupted; ++run) {
      Spread x = spread(x_floor(display_b.display(), at_b, at));
      Spread udp = spread(udp_floor(lan.host_namespaces()[0], lan.host_namespaces()[1], at));
      std::vector<KeyTime> keys = timed_keys(person, at_b, at);
      hops.add(keys, HopTimes(marks_a), HopTimes(marks_b));
      Spread key = spread(micros_of(keys));
      const double floor_median = x.median + udp.median, floor_p99 = x.p99 + udp.p99;
      const bool complete = keys.size() == static_cast<std::size_t>(at.keys);
      goal_met &= complete && key.median <= kGoalMedianUs &&
                  key.p99 <= kGoalP99TimesFloor * floor_p99;
      std::printf("%-5d %10.1f %10.1f   %.1f/%.1f + %.1f/%.1f = %.1f/%.1f%s\n", run, key.median,
                  key.p99, x.median, x.p99, udp.median, udp.p99, floor_median, floor_p99,
                  complete ? "" : "  (keys lost)");
    }
    std::printf("Where the time goes, every key of the runs above:\n");
    hops.print();
  }
  std::printf("goal median <= %.0f us and p99 <= %.0fx the floor's p99 in every run: %s\n",
              kGoalMedianUs, kGoalP99TimesFloor, goal_met ? "met" : "missed");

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
}

}  // namespace

int main(int argc, char** argv) {
  catch_interrupts();
  const bool cost_only = argc > 1 && std::string(argv[1]) == "cost";
  TwoDisplayLan rig("input-bench");
  if (!rig.ready()) return 1;
  auto& display_a = rig.display_a;
  auto& display_b = rig.display_b;
  Lan& lan = rig.lan;
  InputPair pair;
  const std::string marks_a = (rig.folder.path() / "hops-a").string();
  const std::string marks_b = (rig.folder.path() / "hops-b").string();
  const Env marks_of_a{{veldrune::hop_marks::kVariable, marks_a}};
  const Env marks_of_b{{veldrune::hop_marks::kVariable, marks_b}};
  Person person(display_a.display());
  TestWindow window_a(display_a.display());
  XiEvents at_b(display_b.display(), {XI_RawKeyPress, XI_RawKeyRelease});
  if (!person.ok() || window_a.display() == nullptr || !at_b.ok()) {
    std::puts("the displays could not be opened");
    return 1;
  }
  if (!start_pair(lan, pair, {}, {display_a.display(), display_b.display()},
                  {marks_of_a, marks_of_b})) {
    return 1;
  }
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
  if (!cost_only) measure_keys(rig, person, at_b, b, marks_a, marks_b);
  MotionFloor floor(display_a.display(), display_b.display(), person.xtest_pointer(),
                    lan.host_namespaces()[0], lan.host_namespaces()[1]);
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
  std::printf("floor A: read X, send UDP    %12.2f %12.2f\n", moving.floor_a, idle.floor_a);
  std::printf("floor B: receive UDP, inject %12.2f %12.2f\n", moving.floor_b, idle.floor_b);
  // Per side, whichever of its threads does the work (A sends from its capture thread).
  std::printf(
      "goal engine A and engine B <= %.0f%% each while moving: %s\n", kGoalCpuPercent,
      moving.engine_a <= kGoalCpuPercent && moving.engine_b <= kGoalCpuPercent ? "met" : "missed");
  return 0;
}
