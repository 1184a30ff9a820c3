// Figures for the state document: one build (sections and text) and one full write (gather,
// build, atomic file replacement) with 50 discovered computers, 50 trusted ones and 20
// command results.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/testing/temp_dir.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/state.hpp"

namespace veldrune {
namespace {

constexpr int kPeers = 50;
constexpr int kResults = 20;

StatePeerTables sample_tables(Ticks now) {
  StatePeerTables tables;
  for (int i = 0; i < kPeers; ++i) {
    StatePeer p;
    p.node_id = "node-" + std::to_string(i);
    p.machine_name = (i % 2 ? "Studio Mac " : "office-pc-") + std::to_string(kPeers - i);
    p.os = i % 2 ? "macos" : "linux";
    p.address = "10.0.0." + std::to_string(i + 2);
    p.node_key = std::string(124, static_cast<char>('A' + i % 26));
    p.ver = "1.7." + std::to_string(i % 12);
    p.services_port = 54324;
    p.ssh = i % 3 == 0;
    p.audio_sink = i % 4 == 0;
    p.last_seen = now;
    p.relation = static_cast<std::uint8_t>(i % 4);
    p.known_key = i % 2 == 0;
    (i < 10 ? tables.same_monitor : tables.other).push_back(p);
  }
  return tables;
}

std::vector<StateTrustEntry> sample_trust() {
  std::vector<StateTrustEntry> trust;
  for (int i = 0; i < kPeers; ++i) {
    trust.push_back({"node-" + std::to_string(i * 2), "Trusted " + std::to_string(i),
                     std::string(124, 'K'), i % 2 == 0, i % 5 == 0, std::nullopt, std::nullopt});
  }
  return trust;
}

void fill_inputs(StateWriter& writer) {
  const Ticks now = utc_now_ticks();
  writer.update_inputs([now](StateInputs& in) {
    in.peer_tables = [now] { return sample_tables(now); };
    in.trust_entries = [] { return sample_trust(); };
  });
  for (int i = 0; i < kResults; ++i) {
    writer.record_result("rid-" + std::to_string(i), i % 3 != 0, "Folder shared.");
  }
}

void BM_StateBuildDocument(benchmark::State& state) {
  StateWriter writer("/nonexistent/state.json");
  fill_inputs(writer);
  for (auto _ : state) {
    StateSources s;
    s.config.NodeId = "me";
    s.config.MachineName = "Me";
    s.now = utc_now_ticks();
    s.tables = sample_tables(s.now);
    s.trust = sample_trust();
    s.results = writer.results();
    s.folders = J::array();
    s.network_folders = J::array();
    s.screen_layout = J::object();
    s.version = "1.7.10";
    std::string text = json_to_pretty_text(build_state_document(s));
    benchmark::DoNotOptimize(text.data());
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}
BENCHMARK(BM_StateBuildDocument)->Unit(benchmark::kMicrosecond);

void BM_StateWriteFile(benchmark::State& state) {
  testing::TempDir dir;
  EngineParts parts;
  parts.paths.config_dir = dir / "config";
  parts.paths.data_dir = dir / "data";
  parts.config = std::make_shared<SharedConfig>();
  parts.test_platform = true;
  auto engine = std::make_shared<Engine>(std::move(parts));
  StateWriter writer(engine->state_path);
  fill_inputs(writer);
  for (auto _ : state) write_state_file(*engine, writer);
}
BENCHMARK(BM_StateWriteFile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veldrune

BENCHMARK_MAIN();
