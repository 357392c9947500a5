// memory_semantic_search over 10,000 and 100,000 nodes whose 384-dimension vectors are all
// cached, side by side with a bare dot-product loop over the same vectors laid out in one
// contiguous array (reassociated into SIMD sums: the memory-bandwidth limit). Both report the
// bytes of vectors they read per query, so the two rates compare directly; the search's target
// is at least 0.8 of the bare loop's rate, and time per query linear in the node count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "graph/ai_brain.hpp"
#include "graph/memory_recall.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"
#include "support/token_model.hpp"

namespace {

using nlohmann::json;

constexpr const char* kQuery = "which database does the billing service use";

struct Corpus {
  explicit Corpus(std::size_t n) {
    capture::GraphStoreOptions options;
    options.root = dir.path() / "graph";
    store = std::make_unique<capture::GraphStore>(options);
    engine = std::make_unique<memory::EmbeddingEngine>(dir.path() / "embeddings.jsonl",
                                                       test_support::token_loader());
    index = std::make_unique<memory::SearchIndex>(*engine);
    // The node file is written whole; the store validates every line when it reads it.
    {
      std::ofstream out(store->node_file_for("acme"), std::ios::binary);
      for (std::size_t i = 0; i < n; ++i) {
        json node = {{"schema_version", 1},
                     {"node_id", "acme/issue/" + std::to_string(i)},
                     {"startup_id", "acme"},
                     {"node_type", "issue"},
                     {"provenance", "inferred"},
                     {"created_at", "2026-01-01T00:00:00Z"},
                     {"title", "note " + std::to_string(i)},
                     {"body", "a remembered fact about the product, number " + std::to_string(i)}};
        out << node.dump() << '\n';
      }
    }
    // Every node's current vector in the cache, the same vectors in one array for the loop.
    flat.resize(n * memory::kDimensions);
    {
      auto cache = engine->cache.lock();
      std::uint64_t state = 42;
      const auto nodes = store->read_all();
      for (std::size_t i = 0; i < n; ++i) {
        memory::Vector v(memory::kDimensions);
        for (auto& x : v) {
          state = state * 6364136223846793005ULL + 1442695040888963407ULL;
          x = static_cast<float>(static_cast<std::int64_t>(state >> 11) % 2001 - 1000) / 1000.0f;
        }
        std::memcpy(&flat[i * memory::kDimensions], v.data(), v.size() * sizeof(float));
        const json& node = (*nodes)[i];
        memory::cache_put(*engine, **cache, node["node_id"], memory::text_hash(memory::node_text(node)),
                          std::move(v));
      }
    }
    engine->hydrate();  // no file: nothing read, but the flag is set as after a real start
    query = test_support::token_embedding(kQuery);
  }

  test_support::TempDir dir;
  std::unique_ptr<capture::GraphStore> store;
  std::unique_ptr<memory::EmbeddingEngine> engine;
  std::unique_ptr<memory::SearchIndex> index;
  std::vector<float> flat;
  memory::Vector query;
  double first_query_ms = -1;
};

Corpus& corpus(std::size_t n) {
  static test_support::TempHome home;  // the engine's model folder and the logs live here
  static std::map<std::size_t, std::unique_ptr<Corpus>> made;
  auto& c = made[n];
  if (!c) {
    // No AI brain: the query is embedded in process, as when the service is down.
    auto s = ai_brain::settings();
    s.port = test_support::unused_loopback_port();
    ai_brain::set_settings(s);
    c = std::make_unique<Corpus>(n);
  }
  return *c;
}

void BM_SemanticSearch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Corpus& c = corpus(n);
  const memory::SemanticQuery q{kQuery, "acme", 10, std::nullopt};
  // The first search of a corpus copies the cache into the mirror and builds the snapshot's
  // view (as after a start; after a write only the view is rebuilt): reported apart.
  if (c.first_query_ms < 0) {
    const auto started = std::chrono::steady_clock::now();
    auto warm = memory::semantic_rank(*c.store, *c.engine, q);
    if (!warm || warm->size() != 10) {
      state.SkipWithError(warm ? "too few results" : warm.error().c_str());
      return;
    }
    c.first_query_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }
  state.counters["first_query_ms"] = c.first_query_ms;
  for (auto _ : state) {
    auto hits = memory::semantic_rank(*c.store, *c.engine, q);
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * memory::kDimensions *
                                                    sizeof(float)));
  state.counters["nodes"] = static_cast<double>(n);
}
BENCHMARK(BM_SemanticSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A search right after one more node was stored (it is embedded by the search): the store
// extends its snapshot and the index rebuilds its view of the nodes; nothing copies the
// record list, since the index holds no snapshot.
void BM_SearchAfterAppend(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Corpus& c = corpus(n);
  const memory::SemanticQuery q{kQuery, "acme", 10, std::nullopt};
  if (auto warm = memory::semantic_rank(*c.store, *c.engine, q); !warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  std::size_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "acme/issue/appended-" + std::to_string(n) + "-" + std::to_string(added++);
    auto stored = c.store->append("acme", json{{"schema_version", 1},
                                               {"node_id", id},
                                               {"startup_id", "acme"},
                                               {"node_type", "issue"},
                                               {"provenance", "inferred"},
                                               {"created_at", "2026-01-01T00:00:00Z"},
                                               {"title", "appended"},
                                               {"body", "one more remembered fact"}});
    if (!stored) {
      state.SkipWithError(stored.error().c_str());
      return;
    }
    state.ResumeTiming();
    auto hits = memory::semantic_rank(*c.store, *c.engine, q);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["nodes"] = static_cast<double>(n);
}
BENCHMARK(BM_SearchAfterAppend)->Arg(10000)->Arg(100000)->Iterations(10)->Unit(benchmark::kMillisecond);

typedef float F4 __attribute__((vector_size(16)));

void BM_BareDotLoop(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Corpus& c = corpus(n);
  const float* q = c.query.data();
  for (auto _ : state) {
    float best = -2.0f;
    for (std::size_t r = 0; r < n; ++r) {
      const float* v = &c.flat[r * memory::kDimensions];
      F4 a = {}, b = {}, d = {}, e = {};
      for (std::size_t i = 0; i < memory::kDimensions; i += 16) {
        F4 x[4], y[4];
        std::memcpy(x, v + i, sizeof x);
        std::memcpy(y, q + i, sizeof y);
        a += x[0] * y[0];
        b += x[1] * y[1];
        d += x[2] * y[2];
        e += x[3] * y[3];
      }
      const F4 s = a + b + d + e;
      best = std::max(best, s[0] + s[1] + s[2] + s[3]);
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * memory::kDimensions *
                                                    sizeof(float)));
  state.counters["nodes"] = static_cast<double>(n);
}
BENCHMARK(BM_BareDotLoop)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
