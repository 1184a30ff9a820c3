// Signing and verifying cost per session proof and broadcast message; the packet tag cost
// per input packet (a 39-byte body).
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "core/peers/identity.hpp"

namespace veldrune {
namespace {

const std::string kText = "veldrune-session-proof|0123456789ABCDEF|2024-01-01T00:00:00Z";

void BM_SignMessage(benchmark::State& state) {
  auto identity = generate_identity();
  for (auto _ : state) benchmark::DoNotOptimize(sign_message(*identity, kText));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignMessage);

void BM_VerifySignature(benchmark::State& state) {
  auto identity = generate_identity();
  const std::string signature = sign_message(*identity, kText);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_signature(identity->public_key_text(), kText, signature));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignature);

void BM_HmacTag16(benchmark::State& state) {
  auto a = generate_identity();
  auto b = generate_identity();
  const InputPairKey key = *input_pair_key(*a, b->public_key_text());
  std::array<std::uint8_t, 39> body{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(hmac_tag16(key, body));
    body[0]++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HmacTag16);

void BM_InputPairKey(benchmark::State& state) {
  auto a = generate_identity();
  auto b = generate_identity();
  for (auto _ : state) benchmark::DoNotOptimize(input_pair_key(*a, b->public_key_text()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InputPairKey);

}  // namespace
}  // namespace veldrune

BENCHMARK_MAIN();
