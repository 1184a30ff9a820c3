// Figures for the screen layout's geometry: the whole plane (screens in millimetres and every
// crossing segment) for 32 computers with 16 screens each, side by side in a row, and one
// crossing question over it. The floor printed beside them is copying the computers' screens,
// which every geometry pass starts from. Goal: well under 1 ms per geometry.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/layout/layout_geometry.hpp"

namespace veldrune {
namespace {

constexpr int kComputers = 32;
constexpr int kScreens = 16;  // each computer: a row of 16 screens of 1920x1080, 520x290 mm

std::vector<ComputerScreens> sample_computers() {
  std::vector<ComputerScreens> computers;
  for (int c = 0; c < kComputers; ++c) {
    ComputerScreens computer{"node-" + std::to_string(c), {}};
    for (int s = 0; s < kScreens; ++s) {
      ScreenInfo screen;
      screen.id = "S" + std::to_string(s);
      screen.name = "Screen " + std::to_string(s);
      screen.x = s * 1920;
      screen.width = 1920;
      screen.height = 1080;
      screen.width_mm = 520;
      screen.height_mm = 290;
      computer.screens.push_back(screen);
    }
    computers.push_back(std::move(computer));
  }
  return computers;
}

Layout sample_layout() {
  Layout layout;
  layout.version = 1;
  for (int c = 0; c < kComputers; ++c) {
    layout.placements["node-" + std::to_string(c)] = {c * 520 * kScreens, 0, "key"};
  }
  return layout;
}

void BM_FloorCopyScreens(benchmark::State& state) {
  const auto computers = sample_computers();
  for (auto _ : state) {
    auto copy = computers;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_FloorCopyScreens)->Unit(benchmark::kMicrosecond);

void BM_LayoutGeometry(benchmark::State& state) {
  const auto computers = sample_computers();
  const Layout layout = sample_layout();
  std::size_t segments = 0;
  for (auto _ : state) {
    ScreenGeometry geometry = layout_geometry(layout, computers);
    segments = geometry.segments.size();
    benchmark::DoNotOptimize(geometry);
  }
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_LayoutGeometry)->Unit(benchmark::kMicrosecond);

void BM_CrossTarget(benchmark::State& state) {
  const ScreenGeometry geometry = layout_geometry(sample_layout(), sample_computers());
  bool found = false;
  for (auto _ : state) {
    auto target = cross_target(geometry, "node-16", "S15", kEdgeRight, 30719, 540);
    found = target.has_value();
    benchmark::DoNotOptimize(target);
  }
  state.counters["found"] = found ? 1 : 0;
}
BENCHMARK(BM_CrossTarget)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veldrune

BENCHMARK_MAIN();
