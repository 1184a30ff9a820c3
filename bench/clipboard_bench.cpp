// Reading a 10 MB clipboard through a private Xvfb server: one clipboard object owns the
// selection, a second one (its own connection) reads it, in INCR pieces. Prints MB/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "daemon/linux/clipboard.hpp"
#include "daemon/linux/testing/xvfb.hpp"

namespace {

constexpr std::size_t kSize = 10 << 20;

veldrune::testing::Xvfb& server() {
  static veldrune::testing::Xvfb xvfb;
  return xvfb;
}

std::string text_of_size(std::size_t size) {
  std::string text;
  text.reserve(size + 32);
  for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

std::string blob_of_size(std::size_t size) {
  std::mt19937 random(1);
  std::string bytes = "\x89PNG\r\n\x1a\n";
  while (bytes.size() < size) bytes += static_cast<char>(random() & 0xFF);
  return bytes;
}

template <class Put, class Get>
void read_through_server(benchmark::State& state, Put put, Get get) {
  if (!server().ok()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  veldrune::LinuxClipboard owner(server().display());
  veldrune::LinuxClipboard reader(server().display());
  if (!put(owner)) {
    state.SkipWithError("could not own the clipboard");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto got = get(reader);
    if (!got || got->size() != kSize) {
      state.SkipWithError("the read failed");
      return;
    }
    bytes += got->size();
  }
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_ReadText10MB(benchmark::State& state) {
  std::string text = text_of_size(kSize);
  read_through_server(
      state, [&](veldrune::LinuxClipboard& c) { return c.set_text(text); },
      [](veldrune::LinuxClipboard& c) { return c.get_text(); });
}

void BM_ReadImage10MB(benchmark::State& state) {
  std::string png = blob_of_size(kSize);
  read_through_server(
      state, [&](veldrune::LinuxClipboard& c) { return c.set_image(png); },
      [](veldrune::LinuxClipboard& c) { return c.get_image(); });
}

BENCHMARK(BM_ReadText10MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadImage10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
