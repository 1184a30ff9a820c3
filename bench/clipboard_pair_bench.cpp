// A 10 MiB copied text from one computer's X display to the next: two engines on the real X11
// platform, each in a network namespace of its own on one bridge and on an Xvfb display of its
// own. A program on A (plain Xlib, no engine code) copies the text; the person then pushes the
// pointer over to B, and a program on B (plain Xlib too) reads the clipboard as soon as B's
// engine owns it, until it has the whole text. 10 rounds, each with a text of its own.
//
// Each round is split where it can be seen from outside: the copy until A's engine asks A's
// program for it (the wait for the watcher's next look, every 0.5 s), A reading it all, A's
// engine until it sends (its digest), the frame until B received it, B putting it on its
// clipboard, and B serving it to the reader. The engines' log lines give the middle steps.
//
// Beside it, from the same run: a plain TCP transfer of 10 MiB from A's namespace to B's over
// the bridge, the X selection protocol's own cost for 10 MiB between two plain programs on one
// server, and the engine's X11 clipboard alone on one server as reader and as owner. And what
// the engines spent: their CPU time a round (which the machine's load does not stretch), and
// their resident memory idle before the rounds, after them once the last copy is served, and
// at its peak. And the page faults every program on the path took a round, with the price of
// one fault measured in the same run: on a virtual machine a first touch of a page can cost more
// than the work done on it.
//
// With VELDRUNE_BENCH_BASELINE_AGENT naming another build's veldrune-agent, both engines run
// that build: the figures before a change, from the same bench.
//
// Prints figures beside the goal; asserts nothing.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "core/testing/log_lines.hpp"
#include "core/unique_fd.hpp"
#include "daemon/linux/clipboard.hpp"
#include "daemon/linux/testing/x_test_client.hpp"
#include "engine_rig.hpp"
#include "input_pair.hpp"
#include "x_selection.hpp"

namespace {

using namespace veldrune::bench;
using veldrune::testing::occurrences;
using veldrune::testing::Person;

constexpr std::size_t kTextSize = 10 << 20;
constexpr int kRounds = 10;
constexpr double kGoalMs = 150;
constexpr std::int64_t kScreenMm = 508;  // Xvfb's 1920 pixels at 100 dots per inch
constexpr std::uint16_t kFloorPort = 45125;

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Texts of 10 MiB, each different from the last, in lines as a log or a listing has them.
std::string text_for_round(int round) {
  std::mt19937 random(static_cast<unsigned>(round) + 1);
  std::string text;
  text.reserve(kTextSize + 64);
  while (text.size() < kTextSize) {
    text += fmt::format("{:08x} round {} line of copied text {}\n", random(), round, random());
  }
  text.resize(kTextSize);
  return text;
}

// Engine log stamps ("[HH:MM:SS.mmm]", local time) as steady-clock points of this run.
class LogClock {
 public:
  LogClock() : steady_(SteadyClock::now()), day_ms_(local_day_ms()) {}

  // The stamp of the n-th (from 0) line of the log that contains the text.
  std::optional<SteadyClock::time_point> nth(const std::string& log, const std::string& text,
                                             std::size_t n) const {
    std::size_t at = std::string::npos;
    for (std::size_t seen = 0; seen <= n; ++seen) {
      at = log.find(text, at == std::string::npos ? 0 : at + 1);
      if (at == std::string::npos) return std::nullopt;
    }
    std::size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    int h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(log.c_str() + line, "[%d:%d:%d.%d]", &h, &m, &s, &ms) != 4) return {};
    double offset = ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms + 0.5 - day_ms_;
    if (offset > 43'200'000) offset -= 86'400'000;  // across midnight
    if (offset < -43'200'000) offset += 86'400'000;
    return steady_ + std::chrono::microseconds(static_cast<long long>(offset * 1000));
  }

 private:
  static double local_day_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    return ((local.tm_hour * 60.0 + local.tm_min) * 60.0 + local.tm_sec) * 1000.0 +
           now.tv_nsec / 1e6;
  }

  SteadyClock::time_point steady_;
  double day_ms_;
};

// A plain TCP transfer of `size` bytes from host A's namespace to host B's, in milliseconds;
// -1 when the sockets could not be made.
double tcp_floor_ms(const std::vector<std::string>& hosts, std::size_t size) {
  int listener = -1, client = -1;
  in_netns(hosts[1], [&] { listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  in_netns(hosts[0], [&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  veldrune::UniqueFd listening(listener), sending(client);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kFloorPort);
  ::inet_pton(AF_INET, "10.231.1.2", &at.sin_addr);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener < 0 || client < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 1) != 0) {
    return -1;
  }
  const std::string payload(size, 'x');
  const auto start = SteadyClock::now();
  std::thread receiver([&] {
    veldrune::UniqueFd connection(::accept(listener, nullptr, nullptr));
    std::vector<char> buffer(1 << 20);
    for (std::size_t got = 0; got < size;) {
      ssize_t n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    std::string_view rest = payload;
    while (!rest.empty()) {
      ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  receiver.join();
  return ms_between(start, SteadyClock::now());
}

// Microseconds for a first write to a fresh 4 KiB page (the fault that maps it), over 16 MiB.
double page_fault_us() {
  constexpr std::size_t kSize = 16 << 20, kPage = 4096;
  void* memory = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return NAN;
  (void)::madvise(memory, kSize, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile char*>(memory);
  const auto start = SteadyClock::now();
  for (std::size_t at = 0; at < kSize; at += kPage) bytes[at] = 1;
  const double us = ms_between(start, SteadyClock::now()) * 1000 / double(kSize / kPage);
  ::munmap(memory, kSize);
  return us;
}

// Milliseconds for `reader` to have the whole text once `owner` has it; NaN when it failed.
template <class Own, class Read>
double one_server_ms(const std::string& text, Own own, Read read) {
  const auto start = SteadyClock::now();
  if (!own()) return NAN;
  auto got = read();
  if (!got || *got != text) return NAN;
  return ms_between(start, SteadyClock::now());
}

struct Memory {
  double rss_mib = 0, peak_mib = 0;
};

Memory memory_of(pid_t pid) {
  Memory out{rss_kib(pid) / 1024.0, 0};
  std::istringstream status(read_all(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) out.peak_mib = std::stol(line.substr(6)) / 1024.0;
  }
  return out;
}

// The steps of one round, in milliseconds; NaN where a step was not seen.
struct Steps {
  double look = NAN, read_on_a = NAN, digest_on_a = NAN, frame = NAN, apply_on_b = NAN,
         serve_on_b = NAN, whole = NAN;
  // Page faults from the copy until the reader had it all: A's and B's X servers and engines,
  // and this program (the copier and the reader).
  double faults[5] = {NAN, NAN, NAN, NAN, NAN};
  int pieces_on_b = 0;
  std::size_t largest_piece_on_b = 0;
};

constexpr const char* kStepNames[] = {
    "copy -> A's engine asks for it (the 0.5 s look)",
    "A's engine reads the selection",
    "A: digest, the frame, until it sends",
    "the frame, A -> B received",
    "B puts it on its clipboard",
    "B serves it to the reader (owner change -> all)",
    "copy -> the reader on B has all of it",
};

std::vector<double> step_values(const Steps& s) {
  return {s.look, s.read_on_a, s.digest_on_a, s.frame, s.apply_on_b, s.serve_on_b, s.whole};
}

// CPU milliseconds each thread name of a process took between two readings of thread_runs.
std::map<std::string, double> cpu_by_thread(const std::map<std::string, ThreadRun>& before,
                                            const std::map<std::string, ThreadRun>& after) {
  std::map<std::string, double> out;
  for (const auto& [tid, run] : after) {
    auto was = before.find(tid);
    const long long ns = run.run_ns - (was != before.end() ? was->second.run_ns : 0);
    if (ns > 0) out[run.name] += double(ns) / 1e6;
  }
  return out;
}

// Page faults a process took since `before` (its minor_faults then); NaN when unreadable.
double faults_since(pid_t pid, long before) {
  const long now = minor_faults(pid);
  return before < 0 || now < 0 ? NAN : double(now - before);
}

double median_of(std::vector<double> values) {
  std::erase_if(values, [](double v) { return std::isnan(v); });
  return values.empty() ? NAN : spread(values).median;
}

}  // namespace

int main() {
  catch_interrupts();
  TwoDisplayLan rig("clipboard-pair-bench");
  if (!rig.ready()) return 1;
  const std::string display_a = rig.display_a.display();
  const std::string display_b = rig.display_b.display();

  // ---- floors, before the engines start ----
  const std::string floor_text = text_for_round(100);
  // Each X floor with the page faults its server and this program took meanwhile.
  struct XFloor {
    std::vector<double> ms, server_faults, own_faults;
  };
  std::vector<double> tcp, fault_us;
  XFloor x_plain, x_our_reader, x_our_owner;
  const pid_t server_b = rig.display_b.pid();
  const auto on_server_b = [&](XFloor& floor, const std::function<double()>& transfer) {
    const long server_before = minor_faults(server_b), own_before = minor_faults(::getpid());
    floor.ms.push_back(transfer());
    floor.server_faults.push_back(faults_since(server_b, server_before));
    floor.own_faults.push_back(faults_since(::getpid(), own_before));
  };
  {
    XTextOwner owner(display_b);
    XTextReader reader(display_b);
    veldrune::LinuxClipboard ours(display_b);
    if (!owner.ok() || !reader.ok()) {
      std::puts("the displays could not be opened");
      return 1;
    }
    const auto shared = std::make_shared<const std::string>(floor_text);
    const auto far = [] { return SteadyClock::now() + 10s; };
    const std::function<void()> floors[] = {
        [&] {
          on_server_b(x_plain, [&] {
            return one_server_ms(
                floor_text, [&] { return owner.own(shared), true; },
                [&] { return reader.read(far()); });
          });
        },
        [&] {
          on_server_b(x_our_reader, [&] {
            return one_server_ms(
                floor_text, [&] { return owner.own(shared), true; },
                [&] { return ours.get_text(); });
          });
        },
        [&] {
          on_server_b(x_our_owner, [&] {
            return one_server_ms(
                floor_text, [&] { return ours.set_shared_text(shared); },
                [&] { return reader.read(far()); });
          });
        }};
    for (int i = 0; i < kRounds; ++i) {
      tcp.push_back(tcp_floor_ms(rig.lan.host_namespaces(), kTextSize));
      fault_us.push_back(page_fault_us());
      // Each in turn goes first: whichever transfer comes first in a round finds the programs'
      // memory colder and takes longer, by up to half.
      for (std::size_t k = 0; k < std::size(floors); ++k) floors[(i + k) % std::size(floors)]();
    }
  }

  InputPair pair(kScreenMm);
  Person person(display_a);
  XTextOwner copier(display_a);
  XTextReader paster(display_b);
  if (!person.ok() || !copier.ok() || !paster.ok()) {
    std::puts("the displays could not be opened");
    return 1;
  }
  // VELDRUNE_BENCH_BASELINE_AGENT: both engines run that build instead, for its figures.
  const char* baseline = std::getenv("VELDRUNE_BENCH_BASELINE_AGENT");
  if (baseline != nullptr) std::printf("engines: the baseline build %s\n", baseline);
  const std::vector<std::string> displays{display_a, display_b};
  auto prepare = [&](std::size_t i, Sandbox& box) {
    box.env.erase("VELDRUNE_TEST_PLATFORM");
    box.env["DISPLAY"] = displays[i];
    if (baseline != nullptr) box.agent = baseline;
    pair.prepare(i, box);
  };
  if (!rig.lan.start_engines(2, {}, prepare) || !rig.lan.all_listening(30s) ||
      !heard_each_other(rig.lan.engines()[0], rig.lan.engines()[1])) {
    std::puts("the engines did not start and find each other");
    return 1;
  }
  Engine& a = rig.lan.engines()[0];
  Engine& b = rig.lan.engines()[1];
  for (Engine* e : {&a, &b}) {
    if (!logged(*e, "[ClipboardSync] Peer list updated: 1 peer(s).")) {
      std::puts("the engines never became clipboard peers");
      return 1;
    }
  }
  const std::string over = "[Screen layout] Pointer moved to computer-2's screen.";
  const std::string back = "[Screen layout] Pointer is back on this computer's screen.";
  auto push_until = [&](int dx, const std::string& line) {
    const std::size_t before = occurrences(a.box.log(), line);
    auto deadline = SteadyClock::now() + 20s;
    while (SteadyClock::now() < deadline && !interrupted) {
      person.move_by(dx, 0);
      if (poll_until([&] { return occurrences(a.box.log(), line) > before; }, 200ms)) return true;
    }
    return false;
  };
  std::this_thread::sleep_for(2s);
  const Memory idle_a = memory_of(a.pid), idle_b = memory_of(b.pid);

  const std::string changed = "[ClipboardSync] Clipboard changed (fmt=1,";
  const std::string received =
      fmt::format("[ClipboardSync] Received (fmt=1, {} bytes).", kTextSize);
  const std::string applied = "[ClipboardSync] Applied text to clipboard";
  std::vector<Steps> rounds;
  const long ticks_a = cpu_ticks(a.pid), ticks_b = cpu_ticks(b.pid);
  const auto threads_a = thread_runs(a.pid), threads_b = thread_runs(b.pid);
  for (int round = 0; round < kRounds && !interrupted; ++round) {
    const auto text = std::make_shared<const std::string>(text_for_round(round));
    person.move_to(1800, 540);
    paster.forget_owner_changes();
    const pid_t watched[] = {rig.display_a.pid(), rig.display_b.pid(), a.pid, b.pid, ::getpid()};
    long faults_before[std::size(watched)];
    for (std::size_t i = 0; i < std::size(watched); ++i) {
      faults_before[i] = minor_faults(watched[i]);
    }
    const LogClock log_clock;
    const auto copied = copier.own(text);
    if (!push_until(200, over)) std::printf("round %d: the pointer did not cross to B\n", round);
    std::optional<std::string> got;
    std::optional<SteadyClock::time_point> owner_changed;
    const auto deadline = copied + 30s;
    while (!interrupted && (owner_changed = paster.owner_change(deadline))) {
      got = paster.read(deadline);
      if (got == *text) break;
    }
    const auto done = SteadyClock::now();
    Steps s;
    for (std::size_t i = 0; i < std::size(watched); ++i) {
      s.faults[i] = faults_since(watched[i], faults_before[i]);
    }
    if (got != *text) {
      std::printf("round %d: B never served the copy\n", round);
      break;
    }
    s.whole = ms_between(copied, done);
    s.pieces_on_b = paster.pieces;
    s.largest_piece_on_b = paster.largest_piece;
    const auto [asked, taken] = copier.served();
    const std::string log_a = a.box.log(), log_b = b.box.log();
    const auto n = static_cast<std::size_t>(round);
    const auto a_changed = log_clock.nth(log_a, changed, n);
    const auto b_received = log_clock.nth(log_b, received, n);
    const auto b_applied = log_clock.nth(log_b, applied, n);
    if (asked) s.look = ms_between(copied, *asked);
    if (asked && taken) s.read_on_a = ms_between(*asked, *taken);
    if (taken && a_changed) s.digest_on_a = ms_between(*taken, *a_changed);
    if (a_changed && b_received) s.frame = ms_between(*a_changed, *b_received);
    if (b_received && b_applied) s.apply_on_b = ms_between(*b_received, *b_applied);
    if (b_applied) s.serve_on_b = ms_between(*b_applied, done);
    rounds.push_back(s);
    if (!push_until(-300, back)) std::printf("round %d: the pointer did not come back\n", round);
  }
  std::this_thread::sleep_for(1s);
  const double tick_ms = 1000.0 / double(::sysconf(_SC_CLK_TCK));
  const double rounds_done = std::max<double>(1, double(rounds.size()));
  const double cpu_a = double(cpu_ticks(a.pid) - ticks_a) * tick_ms / rounds_done;
  const double cpu_b = double(cpu_ticks(b.pid) - ticks_b) * tick_ms / rounds_done;
  const auto by_thread_a = cpu_by_thread(threads_a, thread_runs(a.pid));
  const auto by_thread_b = cpu_by_thread(threads_b, thread_runs(b.pid));
  const Memory after_a = memory_of(a.pid), after_b = memory_of(b.pid);

  std::printf("10 MiB of copied text, A's display -> B's display, %zu rounds (milliseconds)\n",
              rounds.size());
  std::printf("  %-52s %8s %8s %8s\n", "step", "median", "min", "max");
  for (std::size_t i = 0; i < std::size(kStepNames); ++i) {
    std::vector<double> values;
    for (const Steps& s : rounds) {
      double v = step_values(s)[i];
      if (!std::isnan(v)) values.push_back(v);
    }
    if (values.empty()) {
      std::printf("  %-52s %8s\n", kStepNames[i], "-");
      continue;
    }
    std::printf("  %-52s %8.1f %8.1f %8.1f\n", kStepNames[i], spread(values).median,
                *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()));
  }
  std::vector<double> after_look;
  for (const Steps& s : rounds) {
    if (!std::isnan(s.look)) after_look.push_back(s.whole - s.look);
  }
  std::printf("  %-52s %8.1f   (goal <= %.0f ms)\n", "A's engine asks -> the reader on B has all",
              median_of(after_look), kGoalMs);
  if (!rounds.empty()) {
    std::printf("  B served it in %d INCR pieces of up to %zu bytes\n", rounds.back().pieces_on_b,
                rounds.back().largest_piece_on_b);
  }
  const auto median_faults = [&](std::size_t i) {
    std::vector<double> values;
    for (const Steps& s : rounds) values.push_back(s.faults[i]);
    return median_of(values);
  };
  double all_faults = 0;
  for (std::size_t i = 0; i < std::size(Steps{}.faults); ++i) all_faults += median_faults(i);
  std::printf(
      "  page faults a round: A's X server %.0f, B's X server %.0f, A's engine %.0f, "
      "B's engine %.0f, the copier and the reader %.0f (all: about %.0f ms here)\n",
      median_faults(0), median_faults(1), median_faults(2), median_faults(3), median_faults(4),
      all_faults * median_of(fault_us) / 1000);
  std::printf("  CPU time of the engines a round: A %.1f ms, B %.1f ms\n", cpu_a, cpu_b);
  for (const auto& [who, threads] : {std::pair{"A", &by_thread_a}, std::pair{"B", &by_thread_b}}) {
    for (const auto& [name, ms] : *threads) {
      if (ms / rounds_done >= 1) {
        std::printf("    %s, threads named %-24s %6.1f ms\n", who, name.c_str(), ms / rounds_done);
      }
    }
  }
  std::printf("floors, measured in the same run (median of %d):\n", kRounds);
  std::printf("  %-52s %8.1f\n", "plain TCP, 10 MiB from A's namespace to B's", median_of(tcp));
  std::printf("  %-52s %8s   %s\n", "", "ms", "page faults: the X server, the programs");
  for (const auto& [name, floor] :
       {std::pair{"X selection, plain owner -> plain reader, one server", &x_plain},
        std::pair{"  the engine's X11 clipboard reading (plain owner)", &x_our_reader},
        std::pair{"  the engine's X11 clipboard serving (plain reader)", &x_our_owner}}) {
    std::printf("  %-52s %8.1f   %.0f, %.0f\n", name, median_of(floor->ms),
                median_of(floor->server_faults), median_of(floor->own_faults));
  }
  std::printf("  %-52s %8.1f\n", "a first write to a fresh 4 KiB page (microseconds)",
              median_of(fault_us));
  std::printf("resident memory of the engines (MiB)\n");
  std::printf("  %-28s %10s %10s %10s\n", "", "idle", "after", "peak");
  std::printf("  %-28s %10.1f %10.1f %10.1f\n", "A (copied from)", idle_a.rss_mib, after_a.rss_mib,
              after_a.peak_mib);
  std::printf("  %-28s %10.1f %10.1f %10.1f\n", "B (received, still serving)", idle_b.rss_mib,
              after_b.rss_mib, after_b.peak_mib);
  return 0;
}
