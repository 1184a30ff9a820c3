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
// Beside the controlled pair, in the same seconds: the least a liveness hello can cost the
// computer that answers it, a thread of the bench's own that sleeps on a loopback UDP socket
// and answers one 55-byte datagram every 100 ms.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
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

constexpr const char* kFloorThread = "hello-floor";
constexpr auto kHelloEvery = 100ms;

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

// The floor of a hello's cost on the answering side: one thread asks every 100 ms and waits
// for the answer, the other (kFloorThread) sleeps in poll and answers, as a receiver does, but
// with nothing to check. Runs from construction until destruction.
class HelloFloor {
 public:
  HelloFloor() {
    sockaddr_in asking{}, answering{};
    UniqueFd asker = loopback_socket(asking);
    UniqueFd answerer = loopback_socket(answering);
    if (!asker || !answerer || !stop_ ||
        ::connect(asker.get(), reinterpret_cast<sockaddr*>(&answering), sizeof answering) != 0) {
      return;
    }
    answerer_ = std::thread([this, fd = std::move(answerer)] { answer(fd.get()); });
    asker_ = std::thread([this, fd = std::move(asker)] { ask(fd.get()); });
  }
  HelloFloor(const HelloFloor&) = delete;
  HelloFloor& operator=(const HelloFloor&) = delete;
  ~HelloFloor() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stop_.get(), &one, sizeof one);
    if (asker_.joinable()) asker_.join();
    if (answerer_.joinable()) answerer_.join();
  }
  bool ok() const { return answerer_.joinable(); }
  long answered() const { return answered_.load(); }

 private:
  // Waits on the socket and the stop; false once stopped.
  bool wait(int fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    return (fds[1].revents & POLLIN) == 0;
  }
  void answer(int fd) {
    veldrune::set_thread_name(kFloorThread);
    std::array<char, 64> datagram{};
    while (wait(fd, -1)) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) {
        ::sendto(fd, datagram.data(), std::size_t(n), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&from), length);
        answered_.fetch_add(1);
      }
    }
  }
  void ask(int fd) {
    std::array<char, 55> hello{};
    std::array<char, 64> answer{};
    for (auto next = Clock::now();; next += kHelloEvery) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      if (!wait(-1, int(std::max<std::int64_t>(left.count(), 0)))) return;
      ::send(fd, hello.data(), hello.size(), MSG_DONTWAIT);
      if (!wait(fd, 500)) return;
      ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
    }
  }

  UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::atomic<long> answered_{0};
  std::thread answerer_, asker_;
};

// The answering floor thread's reading now.
std::optional<ThreadRun> floor_run() {
  for (auto& [tid, run] : thread_runs(::getpid())) {
    if (run.name == kFloorThread) return run;
  }
  return std::nullopt;
}

// Microseconds on a core per event, from a share of one core and the events per second.
double micros_each(double cpu_percent, double per_second) {
  return per_second > 0 ? cpu_percent * 1e4 / per_second : 0;
}

// Both engines of a pair watched at once, each printed as `what` A or B. With `hello_floor`,
// the floor runs in the same seconds and is printed beside B's answering thread.
void print_pair(Lan& lan, const char* what, std::chrono::seconds span, bool hello_floor = false) {
  std::optional<HelloFloor> floor;
  std::optional<ThreadRun> floor_before;
  long answered_before = 0;
  auto floor_start = Clock::now();
  if (hello_floor) {
    floor.emplace();
    std::this_thread::sleep_for(200ms);  // the floor's threads have named themselves
    floor_before = floor_run();
    answered_before = floor->answered();
    floor_start = Clock::now();
  }
  auto figures = watch_idle({lan.engines()[0].pid, lan.engines()[1].pid}, span);
  for (std::size_t i = 0; i < figures.size(); ++i) {
    print_idle(fmt::format("{}, {}", what, i == 0 ? "A" : "B").c_str(), figures[i], span);
  }
  auto floor_after = floor_run();
  if (!floor || !floor->ok() || !floor_before || !floor_after) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - floor_start).count();
  const double floor_percent = double(floor_after->run_ns - floor_before->run_ns) / 1e7 / seconds;
  const double floor_rate = double(floor->answered() - answered_before) / seconds;
  std::printf(
      "floor, same seconds: a thread that answers a loopback datagram every 100 ms: %.4f%% of "
      "one core, %.2f wake-ups per second, %.1f us per answer\n",
      floor_percent, double(floor_after->switches - floor_before->switches) / seconds,
      micros_each(floor_percent, floor_rate));
  // B's receiver wakes for nothing but hellos while no key is typed.
  const double hellos_per_second = 1000.0 / double(kHelloEvery.count());
  for (const ThreadCost& t : figures.back().thread_costs) {
    if (t.name.starts_with("veldrune-input")) {
      std::printf(
          "    B's hello answers (%s): %.4f%% of one core, %.2f wake-ups per second, %.1f us "
          "per hello\n",
          t.name.c_str(), t.cpu_percent, t.wakeups_per_second,
          micros_each(t.cpu_percent, hellos_per_second));
    }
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
