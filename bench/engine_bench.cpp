// Figures of one running engine: its idle cost on the test platform and on the X11 platform
// (CPU, memory, threads started), beside the memory of the engine module loaded by a program
// that runs none of it; the idle cost of two engines on the X11 platform that see each other
// and share one layout, first with each pointer at home, then with A's pointer on B's screen
// (B controlled), beside the lone engine measured in the same run; and the time from
// `veldrune-agent send set_...` to the changed config.json; and the threads started among ten
// engines that share one monitor. Prints figures beside their goals; asserts nothing. Each
// engine runs in a network namespace of its own, as everywhere, and everything started is
// stopped at the end.
//
// Beside the controlled pair, in the same seconds, the least B's wake-ups can cost here:
// threads of the bench's own that answer a 55-byte datagram (a liveness hello) or a request
// over a kept TCP connection (a crossing ping), or wake on a timer for nothing (a worker's
// pass), each asleep in poll between times.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/testing/log_lines.hpp"
#include "core/threads.hpp"
#include "core/unique_fd.hpp"
#include "daemon/linux/testing/x_test_client.hpp"
#include "daemon/linux/testing/xvfb.hpp"
#include "engine_rig.hpp"
#include "input_pair.hpp"

namespace {

using namespace veldrune::bench;
using veldrune::UniqueFd;

// Each measured start reads the executable and the module from disk, as after a reboot.
void forget_engine_pages() {
  forget_cached_pages(VELDRUNE_BENCH_AGENT);
  forget_cached_pages(VELDRUNE_BENCH_MODULE);
}

// Runs one engine with `env` added to its own, prints its idle figures, and leaves it running.
bool idle_engine(Lan& lan, const char* what, const Env& env, std::chrono::seconds span) {
  forget_engine_pages();
  if (!lan.start_engines(1, env) || !lan.all_listening(20s)) {
    std::fprintf(stderr, "the engine did not start (%s)\n", what);
    return false;
  }
  // An engine alone on its network turns on the install page and its name some seconds after
  // it starts (threads of their own); idle begins after that.
  const Sandbox& box = lan.engines().front().box;
  if (!poll_until([&] { return box.log().find("[Rollout] Answering for") != std::string::npos; },
                  30s)) {
    std::fprintf(stderr, "the install page did not start (%s)\n", what);
  }
  print_idle(what, watch_idle({lan.engines().front().pid}, span).front(), span);
  return true;
}

constexpr auto kHelloEvery = 100ms;  // the floor's pace; the engines' own is given below
constexpr auto kPingEvery = 500ms;   // a controlling computer's crossing ping

// A UDP socket bound to a free loopback port; invalid when that failed.
UniqueFd loopback_socket(sockaddr_in& bound) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof bound;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Both ends of one loopback TCP connection, without Nagle's delay, as a peer session has them;
// invalid when that failed.
std::pair<UniqueFd, UniqueFd> loopback_connection() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof bound;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    return {};
  }
  UniqueFd asker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!asker || ::connect(asker.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    return {};
  }
  UniqueFd answerer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!answerer) return {};
  int on = 1;
  for (int fd : {asker.get(), answerer.get()}) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return {std::move(asker), std::move(answerer)};
}

// What the least of an engine's idle wake-ups costs here, measured by threads of the bench's
// own beside the engines, each doing what an engine's thread does with nothing to check:
// answering a hello datagram, answering a request over a kept TCP connection (a crossing
// ping), or waking on its own timer for nothing (a worker's pass).
struct FloorKind {
  const char* thread;  // the measured thread's name
  std::chrono::milliseconds every;
  const char* what;
};
constexpr FloorKind kHelloFloor{"hello-floor", kHelloEvery,
                                "a thread that answers a loopback datagram every 100 ms"};
constexpr FloorKind kPingFloor{
    "ping-floor", kPingEvery,
    "a thread that answers a request over a kept loopback TCP connection every 500 ms"};
constexpr FloorKind kTimerFloor{"timer-floor", kHelloEvery,
                                "a thread that wakes on its own timer every 100 ms, for nothing"};

// One floor: the measured thread sleeps in poll and answers (or, for the timer, just wakes);
// an asking thread asks on the floor's pace and waits for the answer. Runs from construction
// until destruction.
class Floor {
 public:
  explicit Floor(const FloorKind& kind) : kind_(kind) {
    if (!stop_) return;
    if (&kind == &kTimerFloor) {
      measured_ = std::thread([this] { tick(); });
      return;
    }
    UniqueFd asker, answerer;
    if (&kind == &kPingFloor) {
      std::tie(asker, answerer) = loopback_connection();
    } else {
      sockaddr_in asking{}, answering{};
      asker = loopback_socket(asking);
      answerer = loopback_socket(answering);
      if (asker &&
          ::connect(asker.get(), reinterpret_cast<sockaddr*>(&answering), sizeof answering) != 0) {
        asker = UniqueFd();
      }
    }
    if (!asker || !answerer) return;
    measured_ = std::thread([this, fd = std::move(answerer)] { answer(fd.get()); });
    asker_ = std::thread([this, fd = std::move(asker)] { ask(fd.get()); });
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;
  ~Floor() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    if (asker_.joinable()) asker_.join();
    if (measured_.joinable()) measured_.join();
  }
  const FloorKind& kind() const { return kind_; }
  bool ok() const { return measured_.joinable(); }
  long answered() const { return answered_.load(); }

 private:
  // Waits on the socket and the stop; false once stopped.
  bool wait(int fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    return (fds[1].revents & POLLIN) == 0;
  }
  // Until `next`, on the floor's pace; false once stopped.
  bool wait_until(Clock::time_point next) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return wait(-1, int(std::max<std::int64_t>(left.count(), 0)));
  }
  void answer(int fd) {
    veldrune::set_thread_name(kind_.thread);
    std::array<char, 64> request{};
    while (wait(fd, -1)) {
      // A datagram socket answers whom it heard; the connection answers its other end.
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd, request.data(), request.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &length);
      if (n == 0) return;  // the connection closed
      if (n > 0) {
        ::sendto(fd, request.data(), std::size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL,
                 length > 0 ? reinterpret_cast<sockaddr*>(&from) : nullptr, length);
        answered_.fetch_add(1);
      }
    }
  }
  void ask(int fd) {
    std::array<char, 55> request{};
    std::array<char, 64> answer{};
    for (auto next = Clock::now();; next += kind_.every) {
      if (!wait_until(next)) return;
      ::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (!wait(fd, 500)) return;
      ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
    }
  }
  void tick() {
    veldrune::set_thread_name(kind_.thread);
    for (auto next = Clock::now() + kind_.every;; next += kind_.every) {
      if (!wait_until(next)) return;
      answered_.fetch_add(1);
    }
  }

  const FloorKind& kind_;
  UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::atomic<long> answered_{0};
  std::thread measured_, asker_;
};

// A floor thread's reading now.
std::optional<ThreadRun> floor_run(const FloorKind& kind) {
  for (auto& [tid, run] : thread_runs(::getpid())) {
    if (run.name == kind.thread) return run;
  }
  return std::nullopt;
}

// Microseconds on a core per event, from a share of one core and the events per second.
double micros_each(double cpu_percent, double per_second) {
  return per_second > 0 ? cpu_percent * 1e4 / per_second : 0;
}

// The floors running beside a watch, and what each cost over it.
class FloorWatch {
 public:
  FloorWatch() {
    for (const FloorKind* kind : {&kHelloFloor, &kPingFloor, &kTimerFloor}) {
      floors_.push_back(std::make_unique<Floor>(*kind));
    }
    std::this_thread::sleep_for(200ms);  // the floors' threads have named themselves
    for (const auto& floor : floors_) {
      before_.push_back({floor_run(floor->kind()), floor->answered()});
    }
    start_ = Clock::now();
  }
  struct Cost {
    double percent = 0, wakeups_per_second = 0, micros_each = 0;
  };
  // What the floor of that kind cost since the watch began; nothing when it did not run.
  std::optional<Cost> cost(const FloorKind& kind) const {
    for (std::size_t i = 0; i < floors_.size(); ++i) {
      if (&floors_[i]->kind() != &kind) continue;
      auto after = floor_run(kind);
      const auto& [run_before, answered_before] = before_[i];
      if (!floors_[i]->ok() || !run_before || !after) return std::nullopt;
      const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
      Cost c;
      c.percent = double(after->run_ns - run_before->run_ns) / 1e7 / seconds;
      c.wakeups_per_second = double(after->switches - run_before->switches) / seconds;
      c.micros_each =
          micros_each(c.percent, double(floors_[i]->answered() - answered_before) / seconds);
      return c;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::unique_ptr<Floor>> floors_;
  std::vector<std::pair<std::optional<ThreadRun>, long>> before_;
  Clock::time_point start_;
};

// Both engines of a pair watched at once, each printed as `what` A or B. With `floors`, the
// floors run in the same seconds and are printed beside B's threads that do the same.
void print_pair(Lan& lan, const char* what, std::chrono::seconds span, bool floors = false) {
  std::optional<FloorWatch> watch;
  if (floors) watch.emplace();
  auto figures = watch_idle({lan.engines()[0].pid, lan.engines()[1].pid}, span);
  for (std::size_t i = 0; i < figures.size(); ++i) {
    print_idle(fmt::format("{}, {}", what, i == 0 ? "A" : "B").c_str(), figures[i], span);
  }
  if (!watch) return;
  for (const FloorKind* kind : {&kHelloFloor, &kPingFloor, &kTimerFloor}) {
    if (auto c = watch->cost(*kind)) {
      std::printf(
          "floor, same seconds: %s: %.4f%% of one core, %.2f wake-ups per second, %.1f us "
          "each\n",
          kind->what, c->percent, c->wakeups_per_second, c->micros_each);
    }
  }
  // B wakes for nothing but hellos and pings while no key is typed, one wake-up each: each
  // beside its floor.
  const IdleFigures& b = figures.back();
  const struct {
    const char* prefix;
    const char* name;
    const FloorKind& floor;
  } answers[] = {{"veldrune-input", "hello answers", kHelloFloor},
                 {"veldrune-peer-s", "crossing pings", kPingFloor}};
  for (const auto& a : answers) {
    const auto floor = watch->cost(a.floor);
    for (const ThreadCost& t : b.thread_costs) {
      if (!t.name.starts_with(a.prefix)) continue;
      std::printf(
          "    B's %s (%s): %.4f%% of one core, %.2f wake-ups per second, %.1f us each (floor "
          "%.1f)\n",
          a.name, t.name.c_str(), t.cpu_percent, t.wakeups_per_second,
          micros_each(t.cpu_percent, t.wakeups_per_second), floor ? floor->micros_each : 0.0);
    }
  }
  // B's threads whose wake-ups a fixed period sets (the heartbeat sent each second and heard
  // from A, the crossing's ping answered every half second, the clipboard looked at every half
  // second, the sign-in pass each second, the monitor watch every 1.5 s) beside all the others.
  constexpr std::array<std::string_view, 5> kTimed = {"veldrune-discov", "veldrune-peer-s",
                                                      "Veldrune clipbo", "veldrune-period",
                                                      "veldrune-monito"};
  ThreadCost timed, others;
  for (const ThreadCost& t : b.thread_costs) {
    const bool is_timed =
        std::ranges::any_of(kTimed, [&](auto p) { return t.name.starts_with(p); });
    ThreadCost& sum = is_timed ? timed : others;
    sum.cpu_percent += t.cpu_percent;
    sum.wakeups_per_second += t.wakeups_per_second;
  }
  std::printf(
      "    B's threads on fixed periods (heartbeat sent and heard, crossing pings, clipboard "
      "look, sign-in pass, monitor watch): %.4f%% of one core, %.1f wake-ups per second; all "
      "the others: %.4f%%, %.1f\n",
      timed.cpu_percent, timed.wakeups_per_second, others.cpu_percent, others.wakeups_per_second);
  // The least B's wake-ups could cost: each at the timer floor's price.
  if (auto timer = watch->cost(kTimerFloor)) {
    std::printf(
        "    B's %.1f wake-ups per second at the timer floor's %.1f us each: %.4f%% of one core "
        "(B measured %.4f%%)\n",
        b.wakeups_per_second, timer->micros_each, b.wakeups_per_second * timer->micros_each / 1e4,
        b.cpu_exact_percent);
  }
}

// Two engines on displays of their own, B's screen right of A's: idle with each pointer at
// home, then idle while A's pointer is on B's screen. The engines are left running.
bool idle_pair(Lan& lan, const std::string& display_a, const std::string& display_b,
               std::chrono::seconds span) {
  InputPair pair(508);  // Xvfb's 1920 pixels at 100 dots per inch: B starts where A ends
  if (!start_pair(lan, pair, {}, {display_a, display_b})) return false;
  Engine& a = lan.engines()[0];
  // The first seconds after they meet open sessions and exchange screens: not idle yet.
  std::this_thread::sleep_for(5s);
  print_pair(lan, "two engines that see each other, idle", span);

  veldrune::testing::Person person(display_a);
  const std::string over = "[Screen layout] Pointer moved to computer-2's screen.";
  const auto before = veldrune::testing::occurrences(a.box.log(), over);
  person.move_to(1800, 540);
  const bool crossed = poll_until(
      [&] {
        person.move_by(200, 0);
        return veldrune::testing::occurrences(a.box.log(), over) > before;
      },
      20s);
  if (!crossed) {
    std::fprintf(stderr, "A's pointer never crossed to B\n");
    return false;
  }
  print_pair(lan, "A's pointer on B's screen, idle (goal for B <= 0.1%, <= 20 wake-ups a second)",
             span, true);
  return true;
}

// The module floor's memory, as the engine's figures give it.
void print_module_floor() {
  forget_engine_pages();
  int to_floor[2], from_floor[2];
  if (::pipe(to_floor) != 0 || ::pipe(from_floor) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_floor[0], STDIN_FILENO);
    ::dup2(from_floor[1], STDOUT_FILENO);
    ::execl(VELDRUNE_BENCH_MODULE_FLOOR, "module_floor", VELDRUNE_BENCH_MODULE,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_floor[0]);
  ::close(from_floor[1]);
  char ready[6] = {};
  if (::read(from_floor[0], ready, sizeof ready) == sizeof ready) {
    auto [uss, pss] = uss_pss_kib(pid);
    std::printf(
        "floor: the engine module and its libraries loaded, nothing run: resident %.1f MiB "
        "(proportional %.1f, own %.1f)\n",
        rss_kib(pid) / 1024.0, pss / 1024.0, uss / 1024.0);
  }
  ::close(to_floor[1]);
  ::close(from_floor[0]);
  reap(pid, 5s);
}

void time_setting_commands(const Sandbox& box) {
  fs::path config = box.root / "config" / "Veldrune" / "config.json";
  std::vector<double> ms;
  for (int i = 0; i < 20 && !interrupted; ++i) {
    bool value = i % 2 == 0;
    std::string want = std::string("\"MultiPairedKeyboard\": ") + (value ? "true" : "false");
    auto t0 = Clock::now();
    std::string line = std::string("set_multi_paired_keyboard:") + (value ? "true" : "false");
    if (run({VELDRUNE_BENCH_AGENT, "send", line}, box.env) != 0) break;
    poll_until([&] { return read_all(config).find(want) != std::string::npos; }, 5s);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  std::printf(
      "send set_... to changed config.json: median %.2f ms, max %.2f ms (%zu runs, client start "
      "included; see client_bench for the client alone)\n",
      ms[ms.size() / 2], ms.back(), ms.size());
}

// Ten computers that share one monitor (the test platform's, the same for all) form one monitor
// group, whose brightness exchange brings sessions between them every few seconds: the task
// threads those sessions need must stay, so nothing starts while nothing changes.
void shared_monitor_threads(Lan& lan, std::chrono::seconds span) {
  if (!lan.start_engines(10) || !lan.all_listening(60s)) {
    std::fprintf(stderr, "not every engine started (one monitor shared by ten)\n");
    return;
  }
  std::vector<pid_t> pids;
  for (const auto& e : lan.engines()) pids.push_back(e.pid);
  // In the first span the task pools grow to what the group's busiest moment needs; in the
  // next one nothing should start.
  for (const char* which : {"first", "next"}) {
    std::vector<double> started;
    for (const auto& f : watch_idle(pids, span)) started.push_back(f.threads_per_second);
    std::sort(started.begin(), started.end());
    std::printf(
        "ten engines sharing one monitor, %s %lld s: threads started per second median %.2f, "
        "max %.2f (goal 0 once the group runs)\n",
        which, static_cast<long long>(span.count()), started[started.size() / 2], started.back());
  }
}

}  // namespace

int main() {
  catch_interrupts();
  RunFolder folder("engine-bench");
  auto span = idle_span(60);
  Lan lan(folder.path());
  if (!folder.ok() || !lan.build(10)) {
    std::fprintf(stderr, "cannot build network namespaces (needs root and iproute2)\n");
    return 1;
  }
  std::printf(
      "goals: idle CPU <= 0.1%% of one core (the scheduler's time; clock ticks beside it), "
      "resident <= 12 MiB, no thread started\n");
  print_module_floor();
  // VELDRUNE_BENCH_IDLE_ONLY: the two idle figures alone, for comparing builds quickly.
  const bool idle_only = std::getenv("VELDRUNE_BENCH_IDLE_ONLY") != nullptr;
  if (!idle_engine(lan, "engine idle, test platform", {}, span)) return 1;
  if (!idle_only) time_setting_commands(lan.engines().front().box);
  lan.stop_engines();

  veldrune::testing::Xvfb x;
  if (x.display().empty()) {
    std::fprintf(stderr, "no Xvfb: the X11 platform is not measured\n");
    return 1;
  }
  Env x11 = {{"DISPLAY", x.display()}, {"VELDRUNE_TEST_PLATFORM", ""}};
  if (!idle_engine(lan, "engine idle, X11 platform", x11, span)) return 1;
  lan.stop_engines();
  veldrune::testing::Xvfb x_b;
  if (x_b.display().empty() || !idle_pair(lan, x.display(), x_b.display(), span)) {
    std::fprintf(stderr, "the pair on two displays was not measured\n");
  }
  lan.stop_engines();
  if (idle_only) return 0;
  shared_monitor_threads(lan, span);
  lan.stop_engines();
  return 0;
}
