// The embedding engine's hot paths: cosine over 384 floats, the text hash, and loading a cache
// file of many vectors.
#include <benchmark/benchmark.h>

#include <fstream>

#include "memory.hpp"
#include "support/temp_home.hpp"

namespace {

memory::Vector make_vector(float seed) {
  memory::Vector v(memory::kDimensions);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = seed + static_cast<float>(i % 7) * 0.01f;
  return v;
}

void BM_Cosine384(benchmark::State& state) {
  const auto a = make_vector(0.1f), b = make_vector(0.2f);
  for (auto _ : state) benchmark::DoNotOptimize(memory::cosine(a, b));
}
BENCHMARK(BM_Cosine384);

void BM_TextHash(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(memory::text_hash(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TextHash)->Arg(64)->Arg(4096);

void BM_HydrateCache(benchmark::State& state) {
  test_support::TempDir dir;
  const auto file = dir.path() / "embeddings.jsonl";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < state.range(0); ++i)
      out << memory::cache_line("s/k/" + std::to_string(i), static_cast<std::uint64_t>(i),
                                make_vector(static_cast<float>(i)))
          << '\n';
  }
  for (auto _ : state) {
    memory::EmbeddingEngine engine(file, nullptr);
    engine.hydrate();
    benchmark::DoNotOptimize((*engine.cache.lock())->size());
  }
}
BENCHMARK(BM_HydrateCache)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
