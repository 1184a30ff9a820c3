// DDC/CI get and set against the in-memory monitor with the real waits. The time is the
// waits (40 ms before a reply is read, 50 ms after a set) plus our own work; the counter
// "overhead_us" is what a call costs beyond its waits.
#include <benchmark/benchmark.h>

#include <chrono>

#include "daemon/linux/ddc.hpp"
#include "daemon/linux/testing/fake_ddc_monitor.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Call>
void run(benchmark::State& state, std::chrono::milliseconds waits, Call call) {
  veldrune::testing::FakeDdcMonitor monitor;
  double overhead_us = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    call(monitor);
    std::chrono::duration<double, std::micro> took = Clock::now() - start;
    overhead_us += took.count() - std::chrono::duration<double, std::micro>(waits).count();
  }
  state.counters["overhead_us"] = overhead_us / static_cast<double>(state.iterations());
}

void BM_DdcGetVcp(benchmark::State& state) {
  run(state, std::chrono::milliseconds(40), [](veldrune::DdcTransport& bus) {
    auto value = veldrune::ddc_read_vcp(bus, veldrune::kVcpBrightness, veldrune::ddc_real_sleep);
    benchmark::DoNotOptimize(value);
  });
}

void BM_DdcSetVcp(benchmark::State& state) {
  run(state, std::chrono::milliseconds(50), [](veldrune::DdcTransport& bus) {
    bool sent =
        veldrune::ddc_write_vcp(bus, veldrune::kVcpInputSource, 0x11, veldrune::ddc_real_sleep);
    benchmark::DoNotOptimize(sent);
  });
}

// The logic alone (framing, checksums, the in-memory monitor), with the waits skipped.
void BM_DdcGetVcpNoWaits(benchmark::State& state) {
  veldrune::testing::FakeDdcMonitor monitor;
  auto no_wait = [](std::chrono::milliseconds) {};
  for (auto _ : state) {
    auto value = veldrune::ddc_read_vcp(monitor, veldrune::kVcpBrightness, no_wait);
    benchmark::DoNotOptimize(value);
    monitor.written.clear();
  }
}

BENCHMARK(BM_DdcGetVcp)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_DdcSetVcp)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_DdcGetVcpNoWaits);

}  // namespace

BENCHMARK_MAIN();
