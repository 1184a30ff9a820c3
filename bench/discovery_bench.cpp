// Figures of discovery between real engines: the time until N engines (3 and 10) all list
// each other, and the idle cost of one engine among ten. With VELDRUNE_BENCH_ENGINES set to a
// larger number (100: an office floor) that many engines share the bridge as well. Each engine
// sits at a desk of its own; where the CPU goes is shown per thread name, and the datagrams the
// kernel dropped per round. Prints figures beside their goals; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine_rig.hpp"

namespace {

using namespace veldrune::bench;

// Starts n engines and times them until all list all others; answers the time from all
// listening to all seen (none on failure).
std::optional<double> time_mutual_discovery(Lan& lan, std::size_t n) {
  auto t0 = Clock::now();
  // An office floor: each computer at its own desk with its own monitor. The test platform's
  // monitor is otherwise the same everywhere, which would make every engine one monitor group
  // that keeps answering the others' brightness.
  auto own_desk = [](std::size_t i, Sandbox& box) {
    box.env["VELDRUNE_TEST_MONITOR"] = fmt::format("edid:desk-{:04}", i + 1);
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

void print_spread(std::size_t n, const std::vector<IdleFigures>& all, std::chrono::seconds span) {
  auto by = [&](auto field) {
    std::vector<double> values;
    for (const auto& f : all) values.push_back(f.*field);
    std::sort(values.begin(), values.end());
    return std::pair{values[values.size() / 2], values.back()};
  };
  auto [cpu_median, cpu_max] = by(&IdleFigures::cpu_percent);
  auto [rss_median, rss_max] = by(&IdleFigures::rss_mib);
  auto [threads_median, threads_max] = by(&IdleFigures::threads_per_second);
  std::printf(
      "all %zu engines over %lld s: CPU median %.3f%%, max %.3f%% of one core (goal <= 0.3%%); "
      "resident median %.1f, max %.1f MiB (goal <= 20 MiB); threads started per second median "
      "%.2f, max %.2f (goal 0)\n",
      n, static_cast<long long>(span.count()), cpu_median, cpu_max, rss_median, rss_max,
      threads_median, threads_max);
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

}  // namespace

int main() {
  catch_interrupts();
  RunFolder folder("discovery-bench");
  std::size_t floor = 0;
  if (const char* text = std::getenv("VELDRUNE_BENCH_ENGINES")) floor = std::atoi(text);
  auto span = idle_span(60);
  int result = 0;
  {
    Lan lan(folder.path());
    if (!folder.ok() || !lan.build(std::max<std::size_t>(10, floor))) {
      std::fprintf(stderr, "cannot build network namespaces (needs root and iproute2)\n");
      return 1;
    }
    if (!time_mutual_discovery(lan, 3)) return 1;
    lan.stop_engines();
    auto counted = udp_counters(lan, 10);
    if (!time_mutual_discovery(lan, 10)) return 1;
    auto ten = watch_idle(pids_of(lan), span);
    print_idle("one engine among ten, idle (goal <= 0.3% CPU, no thread started)", ten.front(),
               span);
    print_spread(10, ten, span);
    print_drops(10, counted, udp_counters(lan, 10));
    lan.stop_engines();
    if (floor > 10) {
      counted = udp_counters(lan, floor);
      auto seen_after = time_mutual_discovery(lan, floor);
      if (!seen_after) {
        result = 1;
      } else {
        std::printf("    goal: all see all within 2000 ms\n");
        print_spread(floor, watch_idle(pids_of(lan), span), span);
      }
      print_drops(floor, counted, udp_counters(lan, floor));
    }
  }
  return result;
}
