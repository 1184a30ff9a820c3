// DDC/CI get and set against the in-memory monitor with the real waits, and the cost of the
// frames and of a capabilities string alone. The time is the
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

// One get request framed and its reply checked: the cost of the frames themselves. The floor
// beside it is a bare XOR over the same eleven reply bytes.
void BM_DdcFrameEncodeDecode(benchmark::State& state) {
  const auto reply = veldrune::testing::FakeDdcMonitor::make_reply(0x60, 0, {0x11, 0x12});
  for (auto _ : state) {
    auto request = veldrune::vcp_get_message(veldrune::kVcpInputSource);
    benchmark::DoNotOptimize(request);
    auto value = veldrune::parse_vcp_reply(reply, veldrune::kVcpInputSource);
    benchmark::DoNotOptimize(value);
  }
}

void BM_DdcFrameFloorXor(benchmark::State& state) {
  const auto reply = veldrune::testing::FakeDdcMonitor::make_reply(0x60, 0, {0x11, 0x12});
  for (auto _ : state) {
    std::uint8_t sum = 0x50;
    for (std::uint8_t b : reply) sum ^= b;
    benchmark::DoNotOptimize(sum);
  }
}

// A real monitor's capabilities string read in 32-byte fragments (waits skipped) and its
// input list parsed; the parse alone beside it.
const char* const kCapabilities =
    "(prot(monitor)type(LCD)model(U2720Q)cmds(01 02 03 07 0C E3 F3)vcp(02 04 05 08 10 12 "
    "14(05 08 0B) 16 18 1A 52 60(0F 10 11 12 1B) AC AE B2 B6 C6 C8 C9 D6(01 04 05) DC(00 03 05) "
    "DF E0 E1 E2(00 1D) F0(00 08) F1 F2 FD)mccs_ver(2.1)mswhql(1))";

void BM_DdcCapabilitiesRead(benchmark::State& state) {
  veldrune::testing::FakeDdcMonitor monitor;
  monitor.capabilities = kCapabilities;
  auto no_wait = [](std::chrono::milliseconds) {};
  for (auto _ : state) {
    auto text = veldrune::ddc_read_capabilities(monitor, no_wait);
    benchmark::DoNotOptimize(text);
    monitor.written.clear();
  }
}

void BM_DdcCapabilitiesParse(benchmark::State& state) {
  for (auto _ : state) {
    auto inputs = veldrune::capability_values(kCapabilities, veldrune::kVcpInputSource);
    benchmark::DoNotOptimize(inputs);
  }
}

BENCHMARK(BM_DdcFrameEncodeDecode);
BENCHMARK(BM_DdcFrameFloorXor);
BENCHMARK(BM_DdcCapabilitiesRead);
BENCHMARK(BM_DdcCapabilitiesParse);

BENCHMARK(BM_DdcGetVcp)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_DdcSetVcp)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_DdcGetVcpNoWaits);

}  // namespace

BENCHMARK_MAIN();
