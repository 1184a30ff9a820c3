// Figures of discovery between real engines: the time until N engines (3 and 10) all list
// each other, and the idle cost of one engine among ten. With VELDRUNE_BENCH_ENGINES set to a
// larger number (100: an office floor) that many engines share the bridge as well. Each engine
// sits at a desk of its own; where the CPU goes is shown per thread name, and the datagrams the
// kernel dropped per round. After the engines, the same number of minimal processes
// (helpers/discovery_floor) send datagrams of a heartbeat's size to the same destinations and
// receive everything on the port, reading at each wake-up and, where an engine would wait for
// more, waiting as long: their CPU is what the rig itself costs, and the engines' figure minus
// it is the engines' own.
// With VELDRUNE_BENCH_BASELINE_AGENT naming another build's veldrune-agent (its engine module
// beside it), every second engine of the office floor runs that build instead, so that two
// builds are compared on one floor at the same time, under the same load (the idle round of ten
// is then left out). Prints figures beside their goals; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/discovery/heartbeat.hpp"
#include "engine_rig.hpp"

namespace {

using namespace veldrune::bench;

// How long an engine among n lets datagrams queue up: each of the others sends two a second.
int coalesce_ms(std::size_t n) {
  return static_cast<int>(veldrune::listen_coalesce(2 * (n - 1)).count());
}

// Starts n engines and times them until all list all others; answers the time from all
// listening to all seen (none on failure). With `baseline`, odd engines run that executable.
std::optional<double> time_mutual_discovery(Lan& lan, std::size_t n,
                                            const std::string& baseline = "") {
  auto t0 = Clock::now();
  // An office floor: each computer at its own desk with its own monitor. The test platform's
  // monitor is otherwise the same everywhere, which would make every engine one monitor group
  // that keeps answering the others' brightness.
  auto own_desk = [&](std::size_t i, Sandbox& box) {
    box.env["VELDRUNE_TEST_MONITOR"] = fmt::format("edid:desk-{:04}", i + 1);
    if (!baseline.empty() && i % 2 == 1) box.agent = baseline;
  };
  if (!lan.start_engines(n, {}, own_desk) || !lan.all_listening(60s)) {
    std::fprintf(stderr, "not every engine started\n");
    return std::nullopt;
  }
  auto listening = Clock::now();
  auto& engines = lan.engines();
  std::vector<std::string> ids;
  for (const auto& e : engines) ids.push_back(e.box.node_id());
  bool all = poll_until(
      [&] {
        for (std::size_t i = 0; i < engines.size(); ++i) {
          auto listed = engines[i].box.listed();
          if (listed.size() + 1 < ids.size()) return false;
          for (std::size_t j = 0; j < ids.size(); ++j) {
            if (j != i && !listed.contains(ids[j])) return false;
          }
        }
        return true;
      },
      60s);
  auto seen = Clock::now();
  if (!all) {
    std::fprintf(stderr, "%zu engines did not all see each other within 60 s\n", n);
    return std::nullopt;
  }
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "%3zu engines: all listening after %.0f ms; all see each other %.0f ms later (a heartbeat "
      "goes out every 1000 ms; state documents polled every 20 ms)\n",
      n, ms(listening - t0), ms(seen - listening));
  return ms(seen - listening);
}

// The UDP counters of the first n hosts summed: datagrams received, and those the kernel dropped
// because a socket's receive buffer was full or the way out was full (the bridge's flooding of
// broadcasts goes through one shared backlog on this machine).
struct UdpCounters {
  long received = 0, receive_buffer_drops = 0, send_drops = 0;
};

UdpCounters udp_counters(const Lan& lan, std::size_t n) {
  UdpCounters sum;
  const auto& hosts = lan.host_namespaces();
  for (std::size_t i = 0; i < n && i < hosts.size(); ++i) {
    std::string snmp;
    in_netns(hosts[i], [&] { snmp = read_all("/proc/thread-self/net/snmp"); });
    // Two "Udp:" lines: the names, then the values.
    std::istringstream lines(snmp);
    std::vector<std::string> names, values;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("Udp: ")) continue;
      std::istringstream words(line.substr(5));
      auto& into = names.empty() ? names : values;
      for (std::string word; words >> word;) into.push_back(word);
    }
    for (std::size_t k = 0; k < names.size() && k < values.size(); ++k) {
      long value = std::atol(values[k].c_str());
      if (names[k] == "InDatagrams") sum.received += value;
      if (names[k] == "RcvbufErrors") sum.receive_buffer_drops += value;
      if (names[k] == "SndbufErrors") sum.send_drops += value;
    }
  }
  return sum;
}

void print_drops(std::size_t n, const UdpCounters& before, const UdpCounters& after) {
  std::printf(
      "    datagrams over the %zu hosts since their engines started: %ld received, %ld dropped "
      "at full receive buffers, %ld dropped on the way out\n",
      n, after.received - before.received, after.receive_buffer_drops - before.receive_buffer_drops,
      after.send_drops - before.send_drops);
}

std::vector<pid_t> pids_of(Lan& lan) {
  std::vector<pid_t> pids;
  for (const auto& e : lan.engines()) pids.push_back(e.pid);
  return pids;
}

// The median and the largest of one figure over all engines.
std::pair<double, double> median_max(const std::vector<IdleFigures>& all,
                                     double IdleFigures::*field) {
  std::vector<double> values;
  for (const auto& f : all) values.push_back(f.*field);
  std::sort(values.begin(), values.end());
  return values.empty() ? std::pair{0.0, 0.0} : std::pair{values[values.size() / 2], values.back()};
}

void print_spread(std::size_t n, const std::vector<IdleFigures>& all, std::chrono::seconds span,
                  const char* which = "") {
  auto by = [&](auto field) { return median_max(all, field); };
  auto [cpu_median, cpu_max] = by(&IdleFigures::cpu_percent);
  auto [exact_median, exact_max] = by(&IdleFigures::cpu_exact_percent);
  auto [rss_median, rss_max] = by(&IdleFigures::rss_mib);
  auto [threads_median, threads_max] = by(&IdleFigures::threads_per_second);
  std::printf(
      "all %zu engines%s over %lld s: CPU median %.3f%%, max %.3f%% of one core (goal <= 0.3%%; "
      "the scheduler's time: median %.3f%%, max %.3f%%); resident median %.1f, max %.1f MiB "
      "(goal <= 20 MiB); threads started per second median %.2f, max %.2f (goal 0)\n",
      n, which, static_cast<long long>(span.count()), cpu_median, cpu_max, exact_median,
      exact_max, rss_median, rss_max, threads_median, threads_max);
  // Where the time goes: each thread name's CPU summed over all engines, per engine.
  std::map<std::string, double> by_name;
  for (const auto& f : all) {
    for (const auto& [percent, name] : f.busy_threads) by_name[name] += percent / double(n);
  }
  std::vector<std::pair<double, std::string>> ranked;
  for (const auto& [name, percent] : by_name) ranked.emplace_back(percent, name);
  std::sort(ranked.rbegin(), ranked.rend());
  for (const auto& [percent, name] : ranked) {
    std::printf("    thread %-18s %.3f%% per engine\n", name.c_str(), percent);
  }
}

std::vector<long long> cpu_ns_of(const std::vector<pid_t>& pids) {
  std::vector<long long> out;
  for (pid_t pid : pids) out.push_back(cpu_ns(pid));
  return out;
}

// This build (even engines) beside the baseline (odd ones) to the nanosecond: the median CPU of
// each half over the same span, and the difference.
void print_comparison(const std::vector<pid_t>& pids, const std::vector<long long>& before,
                      const std::vector<long long>& after, Clock::duration span) {
  const double seconds = std::chrono::duration<double>(span).count();
  std::vector<double> halves[2];
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (before[i] < 0 || after[i] < 0) continue;
    halves[i % 2].push_back(double(after[i] - before[i]) / 1e9 / seconds * 100);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double ours = median(halves[0]), theirs = median(halves[1]);
  std::printf(
      "    CPU from the threads' run times: this build median %.4f%%, baseline median %.4f%%; "
      "this build minus the baseline: %+.4f%% of one core per engine\n",
      ours, theirs, ours - theirs);
}

// The median size of the discovery datagrams host 0 hears within a few seconds (a heartbeat's
// size on this floor); none when nothing came.
std::optional<std::size_t> heartbeat_size(const Lan& lan) {
  int fd = -1;
  in_netns(lan.host_namespaces().front(),
           [&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (fd < 0) return std::nullopt;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  timeval wait{.tv_sec = 0, .tv_usec = 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(veldrune::kDefaultDiscoveryPort);
  std::vector<double> sizes;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
    std::vector<char> buffer(64 * 1024);
    auto deadline = Clock::now() + 3s;
    while (sizes.size() < 200 && Clock::now() < deadline && !interrupted) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) sizes.push_back(double(n));
    }
  }
  ::close(fd);
  if (sizes.empty()) return std::nullopt;
  return static_cast<std::size_t>(spread(sizes).median);
}

// n minimal processes in the first n hosts, each sending `size` bytes a second to 255.255.255.255
// and to the floor's own broadcast address and receiving everything on the discovery port;
// answers their figures over `span` (stopped and reaped before it returns).
std::vector<IdleFigures> watch_floor(const Lan& lan, std::size_t n, std::size_t size,
                                     int coalesce_ms, std::chrono::seconds span) {
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < n && i < lan.host_namespaces().size(); ++i) {
    pid_t pid = spawn({VELDRUNE_BENCH_DISCOVERY_FLOOR, lan.host_namespaces()[i],
                       std::to_string(veldrune::kDefaultDiscoveryPort), std::to_string(size),
                       std::to_string(coalesce_ms), "255.255.255.255", "10.231.255.255"},
                      {{"PATH", tool_path()}});
    if (pid > 0) pids.push_back(pid);
  }
  auto figures = watch_idle(pids, span);
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  for (pid_t pid : pids) reap(pid, 5s);
  return figures;
}

// The floor beside the engines' figures: per process, and the engines' own share. The engines
// are stopped first, so that the floor hears only its own datagrams.
void print_floor(std::size_t n, const std::vector<IdleFigures>& engines, Lan& lan,
                 std::chrono::seconds span) {
  auto size = heartbeat_size(lan);
  lan.stop_engines();
  if (!size) {
    std::printf("    no heartbeat heard on host 0: no floor measured\n");
    return;
  }
  auto engine_median = median_max(engines, &IdleFigures::cpu_percent).first;
  auto engine_exact = median_max(engines, &IdleFigures::cpu_exact_percent).first;
  std::vector<int> waits{0};
  if (coalesce_ms(n) > 0) waits.push_back(coalesce_ms(n));
  for (int coalesce_ms : waits) {
    auto floor = watch_floor(lan, n, *size, coalesce_ms, span);
    auto [median, max] = median_max(floor, &IdleFigures::cpu_percent);
    auto exact = median_max(floor, &IdleFigures::cpu_exact_percent).first;
    std::printf(
        "    floor: %zu minimal processes, %zu-byte datagrams to 2 destinations a second, reading "
        "%s: CPU median %.3f%%, max %.3f%%; engine median %.3f%% minus floor = %.3f%% (the "
        "scheduler's time: floor median %.3f%%, engine median %.3f%% minus floor = %.3f%%)\n",
        floor.size(), *size,
        coalesce_ms == 0 ? "at each wake-up"
                         : fmt::format("at most every {} ms", coalesce_ms).c_str(),
        median, max, engine_median, engine_median - median, exact, engine_exact,
        engine_exact - exact);
  }
}

}  // namespace

int main() {
  catch_interrupts();
  RunFolder folder("discovery-bench");
  std::size_t office = 0;
  if (const char* text = std::getenv("VELDRUNE_BENCH_ENGINES")) office = std::atoi(text);
  std::string baseline;
  if (const char* path = std::getenv("VELDRUNE_BENCH_BASELINE_AGENT")) baseline = path;
  auto span = idle_span(60);
  int result = 0;
  {
    Lan lan(folder.path());
    if (!folder.ok() || !lan.build(std::max<std::size_t>(10, office))) {
      std::fprintf(stderr, "cannot build network namespaces (needs root and iproute2)\n");
      return 1;
    }
    if (!time_mutual_discovery(lan, 3)) return 1;
    lan.stop_engines();
    auto counted = udp_counters(lan, 10);
    if (!time_mutual_discovery(lan, 10)) return 1;
    // A comparison of two builds is about the office floor: the round of ten is only timed.
    if (baseline.empty() || office <= 10) {
      auto ten = watch_idle(pids_of(lan), span);
      print_idle("one engine among ten, idle (goal <= 0.3% CPU, no thread started)", ten.front(),
                 span);
      print_spread(10, ten, span);
      print_drops(10, counted, udp_counters(lan, 10));
      print_floor(10, ten, lan, span);
    }
    lan.stop_engines();
    if (office > 10) {
      counted = udp_counters(lan, office);
      auto seen_after = time_mutual_discovery(lan, office, baseline);
      if (!seen_after) {
        result = 1;
      } else {
        std::printf("    goal: all see all within 2000 ms\n");
        auto pids = pids_of(lan);
        auto ns_before = cpu_ns_of(pids);
        auto t0 = Clock::now();
        auto all = watch_idle(pids, span);
        // Beside the floor: this build's engines (the even ones when two builds share it).
        auto ours = all;
        if (!baseline.empty()) {
          std::vector<IdleFigures> halves[2];
          for (std::size_t i = 0; i < all.size(); ++i) halves[i % 2].push_back(all[i]);
          print_spread(halves[0].size(), halves[0], span, " of this build");
          print_spread(halves[1].size(), halves[1], span, (" of " + baseline).c_str());
          print_comparison(pids, ns_before, cpu_ns_of(pids), Clock::now() - t0);
          ours = halves[0];
        }
        print_spread(office, all, span);
        print_drops(office, counted, udp_counters(lan, office));
        print_floor(office, ours, lan, span);
      }
      if (!seen_after) print_drops(office, counted, udp_counters(lan, office));
    }
  }
  return result;
}
