// Round trip of the command pipe: from calling send_pipe_line until the listener has handed the
// line to its handler. Prints the median of every round timed, besides the usual figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/testing/temp_dir.hpp"
#include "daemon/ipc.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_PipeRoundTrip(benchmark::State& state) {
  veldrune::testing::TempDir dir;
  veldrune::testing::ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  std::atomic<std::uint64_t> delivered{0};
  auto listener = veldrune::open_pipe_listener(
      "veldrune_ipc_bench",
      [&](std::string) {
        delivered.fetch_add(1);
        delivered.notify_one();
      },
      [](std::string_view) {});
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  std::vector<double> rounds_us;
  const std::string line = "set_share_input:{\"rid\":\"0123456789AB\"}";
  for (auto _ : state) {
    const std::uint64_t before = delivered.load();
    const auto start = Clock::now();
    auto sent = veldrune::send_pipe_line("veldrune_ipc_bench", line, std::chrono::seconds(3), true);
    if (!sent) {
      state.SkipWithError(sent.error().text.c_str());
      break;
    }
    delivered.wait(before);
    rounds_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  veldrune::stop_pipe_listener(**listener);
  if (rounds_us.empty()) return;
  auto middle = rounds_us.begin() + static_cast<std::ptrdiff_t>(rounds_us.size() / 2);
  std::nth_element(rounds_us.begin(), middle, rounds_us.end());
  state.counters["median_us"] = *middle;
}
BENCHMARK(BM_PipeRoundTrip)->MinTime(1.0)->UseRealTime();

void BM_PipeStop(benchmark::State& state) {
  veldrune::testing::TempDir dir;
  veldrune::testing::ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  for (auto _ : state) {
    auto listener =
        veldrune::open_pipe_listener("veldrune_ipc_bench", nullptr, [](std::string_view) {});
    if (!listener) {
      state.SkipWithError(listener.error().c_str());
      break;
    }
    veldrune::stop_pipe_listener(**listener);
  }
}
BENCHMARK(BM_PipeStop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
