// Figures for the JSON writer and reader and the time text: MB/s for a ~64 KiB document and
// for a 16 MiB one that is mostly one string, nanoseconds per call for the time functions.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"
#include "core/time.hpp"

namespace veldrune {
namespace {

// A state-document-like value: records with names (some non-ASCII), numbers, flags, times
// and short lists, about 64 KiB when written compactly.
J sample_document() {
  J records = J::array();
  for (int i = 0; records.items().size() < 314; ++i) {
    std::string name =
        "Computer " + std::to_string(i) + (i % 3 == 0 ? " caf\xC3\xA9 \xF0\x9F\x98\x80" : "");
    records.push(J::object()
                     .f("id", "node-" + std::to_string(i * 7919))
                     .f("name", name)
                     .f("port", std::uint16_t{24800})
                     .f("online", i % 2 == 0)
                     .f("seen", ticks_json(kUnixEpochTicks + i * 12'345'678'901LL))
                     .f("scale", J::raw("1.25"))
                     .f("path", "/home/user/<docs> & 'files'")
                     .f("keys", std::vector<std::string>{"a", "b"}));
  }
  return J::object().f("version", 3).f("records", std::move(records));
}

// The writer alone, appending into a buffer that keeps its capacity between runs.
void BM_JsonWriteCompact(benchmark::State& state) {
  J doc = sample_document();
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_json_value(doc, out, std::nullopt, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["doc_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_JsonWriteCompact);

// json_to_text, including the growth of a fresh string each time.
void BM_JsonToText(benchmark::State& state) {
  J doc = sample_document();
  std::size_t bytes = json_to_text(doc).size();
  for (auto _ : state) {
    std::string text = json_to_text(doc);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonToText);

void BM_JFromJson(benchmark::State& state) {
  std::string text = json_to_text(sample_document());
  nlohmann::json value = *parse_json(text);
  for (auto _ : state) {
    J j = j_from_json(value);
    benchmark::DoNotOptimize(&j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JFromJson);

void BM_ParseJson(benchmark::State& state) {
  std::string text = json_to_text(sample_document());
  for (auto _ : state) {
    auto value = parse_json(text);
    benchmark::DoNotOptimize(&value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJson);

// One document that is mostly one long string, as large frames are: the reader's bulk string
// scan. parse_json copies the string out (into fresh memory); parse_json_consuming keeps the
// text's buffer (the text is copied outside the timing).
std::string long_string_document() {
  std::string text = R"({"t":"blob","p":")";
  for (int i = 0; text.size() < (16 << 20); ++i) {
    text += "Line " + std::to_string(i) + " of a long text with <tags> & 'quotes'\\n";
  }
  return text + "\"}";
}

void BM_ParseJsonLongString(benchmark::State& state) {
  const std::string text = long_string_document();
  for (auto _ : state) {
    auto value = parse_json(text);
    benchmark::DoNotOptimize(&value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonLongString)->Unit(benchmark::kMillisecond);

void BM_ParseJsonConsumingLongString(benchmark::State& state) {
  const std::string text = long_string_document();
  std::string copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy = text;
    state.ResumeTiming();
    auto value = parse_json_consuming(std::move(copy), kMaxJsonDepth);
    benchmark::DoNotOptimize(&value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonConsumingLongString)->Unit(benchmark::kMillisecond);

// The writer on the same long string.
void BM_JsonWriteLongString(benchmark::State& state) {
  auto parsed = parse_json(long_string_document());
  const std::string& p = parsed->at("p").get_ref<const std::string&>();
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_json_string(p, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size()));
}
BENCHMARK(BM_JsonWriteLongString)->Unit(benchmark::kMillisecond);

void BM_FormatTicks(benchmark::State& state) {
  Ticks t = kUnixEpochTicks + 17'000'000'001'234'567;
  for (auto _ : state) {
    std::string text = format_ticks(t);
    benchmark::DoNotOptimize(text.data());
    t += 98'765'432'1;
  }
}
BENCHMARK(BM_FormatTicks);

void BM_ParseIsoTime(benchmark::State& state) {
  const std::string texts[] = {"2024-02-29T13:45:07.1234567Z", "2024-01-01T01:00:00+01:00",
                               "1999-12-31T23:59"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto ticks = parse_iso_time(texts[i++ % 3]);
    benchmark::DoNotOptimize(ticks);
  }
}
BENCHMARK(BM_ParseIsoTime);

}  // namespace
}  // namespace veldrune

BENCHMARK_MAIN();
