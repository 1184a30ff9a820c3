// Figures of discovery between real engines: the time until N engines (3 and 10) all list
// each other, and the idle cost of one engine among ten. With VELDRUNE_BENCH_ENGINES set to a
// larger number (100: an office floor) that many engines share the bridge as well. Prints
// figures beside their goals; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine_rig.hpp"

namespace {

using namespace veldrune::bench;

// Starts n engines and times them until all list all others; answers the time from all
// listening to all seen (none on failure).
std::optional<double> time_mutual_discovery(Lan& lan, std::size_t n) {
  auto t0 = Clock::now();
  if (!lan.start_engines(n) || !lan.all_listening(60s)) {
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
    if (!time_mutual_discovery(lan, 10)) return 1;
    auto ten = watch_idle(pids_of(lan), span);
    print_idle("one engine among ten, idle (goal <= 0.3% CPU, no thread started)", ten.front(),
               span);
    print_spread(10, ten, span);
    lan.stop_engines();
    if (floor > 10) {
      auto seen_after = time_mutual_discovery(lan, floor);
      if (!seen_after) {
        result = 1;
      } else {
        std::printf("    goal: all see all within 2000 ms\n");
        print_spread(floor, watch_idle(pids_of(lan), span), span);
      }
    }
  }
  return result;
}
