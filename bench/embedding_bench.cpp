// The embedding engine's hot paths: cosine over 384 floats, the text hash, loading a cache
// file of many vectors, a cache hit, and texts embedded in process by the tiny stand-in model
// (ONNX Runtime, SentencePiece, pooling) at several batch sizes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "graph/memory.hpp"
#include "graph/onnx_model.hpp"
#include "support/temp_home.hpp"
#include "support/tiny_model.hpp"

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

// What a recall does for a node whose vector is current: hash its text, find the entry, compare.
void BM_CacheHit(benchmark::State& state) {
  memory::EmbeddingEngine engine("/nonexistent/embeddings.jsonl", nullptr);
  const std::string text =
      "the graph store keeps every node and edge of a startup in append only files";
  {
    auto cache = engine.cache.lock();
    for (int i = 0; i < 10000; ++i)
      (**cache)["s/note/" + std::to_string(i)] = {memory::text_hash(text + std::to_string(i)),
                                                  make_vector(static_cast<float>(i))};
  }
  const std::string id = "s/note/4242", node_text = text + "4242";
  for (auto _ : state) {
    auto cache = engine.cache.lock();
    const auto it = (*cache)->find(id);
    const bool hit = it != (*cache)->end() && it->second.hash == memory::text_hash(node_text);
    benchmark::DoNotOptimize(hit);
    if (!hit) state.SkipWithError("expected a cache hit");
  }
}
BENCHMARK(BM_CacheHit);

// Texts of 8 to 20 words, as node titles and short notes are.
std::vector<std::string> sample_texts(std::size_t n) {
  static const char* pool[] = {"graph", "store", "memory", "recall", "node", "edge", "agent",
                               "answers", "the", "repository", "history", "bread", "snow",
                               "river", "match", "season", "vectors", "cosine", "merge"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t;
    for (std::size_t w = 0; w < 8 + (i * 5) % 13; ++w)
      t += std::string(w ? " " : "") + pool[(i * 7 + w * 3) % std::size(pool)];
    out.push_back(std::move(t));
  }
  return out;
}

void BM_EmbedInProcess(benchmark::State& state) {
  static test_support::TempDir dir;
  static std::unique_ptr<memory::LocalModel> model = [] {
    std::unique_ptr<memory::LocalModel> m;
    if (auto made = tiny_model::generate(dir.path()); !made)
      std::fprintf(stderr, "%s\n", made.error().c_str());
    else if (auto loaded = onnx_model::load(dir.path()); !loaded)
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
    else
      m = std::move(*loaded);
    return m;
  }();
  if (!model) {
    state.SkipWithError("tiny model not available");
    return;
  }
  const auto texts = sample_texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = model->embed(texts);
    if (!v) {
      state.SkipWithError(v.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(v->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // items_per_second = texts/s
}
BENCHMARK(BM_EmbedInProcess)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
