// Recall while the embedding model is missing, at 100,000 nodes: memory_semantic_search and the
// memory question's recall answer from keywords (the graph query's term matching and recency).
// The model's address is a dead local port and no AI brain answers, as on an offline machine
// before the first download; the first call's fetch attempt fails at once and backs off.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include "graph/ai_brain.hpp"
#include "graph/memory_recall.hpp"
#include "graph/onnx_model.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;

const char* const kWords[] = {"billing", "deploy", "onboarding", "pricing", "database", "migration",
                              "customer", "refund", "release", "design", "security", "invoice"};

struct Corpus {
  explicit Corpus(std::size_t n) {
    capture::GraphStoreOptions options;
    options.root = dir.path() / "graph";
    store = std::make_unique<capture::GraphStore>(options);
    engine = std::make_unique<memory::EmbeddingEngine>(dir.path() / "embeddings.jsonl", nullptr);
    {
      std::ofstream out(store->node_file_for("acme"), std::ios::binary);
      for (std::size_t i = 0; i < n; ++i) {
        const std::string a = kWords[i % 12], b = kWords[(i / 12) % 12];
        char created[32];
        std::snprintf(created, sizeof created, "2026-%02zu-%02zuT%02zu:%02zu:00Z", 1 + i % 12,
                      1 + i % 28, i % 24, i % 60);
        json node = {{"schema_version", 1},
                     {"node_id", "acme/issue/" + std::to_string(i)},
                     {"startup_id", "acme"},
                     {"node_type", "issue"},
                     {"provenance", "inferred"},
                     {"created_at", created},
                     {"title", a + " note " + std::to_string(i)},
                     {"body", "a remembered fact about " + a + " and " + b + ", number " + std::to_string(i)}};
        out << node.dump() << '\n';
      }
    }
  }
  test_support::TempDir dir;
  std::unique_ptr<capture::GraphStore> store;
  std::unique_ptr<memory::EmbeddingEngine> engine;
  double first_ms = -1;
};

Corpus& corpus(std::size_t n) {
  static test_support::TempHome home;
  static std::unique_ptr<test_support::ScopedEnv> hub;
  static std::map<std::size_t, std::unique_ptr<Corpus>> made;
  auto& c = made[n];
  if (!c) {
    auto s = ai_brain::settings();
    s.port = test_support::unused_loopback_port();
    ai_brain::set_settings(s);
    hub = std::make_unique<test_support::ScopedEnv>(
        onnx_model::kModelUrlEnv, "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()));
    c = std::make_unique<Corpus>(n);
  }
  return *c;
}

template <class F>
void run(benchmark::State& state, F call) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Corpus& c = corpus(n);
  if (c.first_ms < 0) {
    // The first call reads the store and builds its indexes: reported apart.
    const auto started = std::chrono::steady_clock::now();
    if (auto error = call(c); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    c.first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    c.engine->arrival.wait_idle();
  }
  state.counters["first_call_ms"] = c.first_ms;
  for (auto _ : state) benchmark::DoNotOptimize(call(c));
  state.counters["nodes"] = static_cast<double>(n);
}

void BM_KeywordSearch(benchmark::State& state) {
  run(state, [](Corpus& c) -> std::string {
    auto hits = memory::semantic_rank(*c.store, *c.engine, {.text = "billing migration", .startup_id = "acme"});
    if (!hits) return hits.error();
    if (hits->size() != 10 || (*hits)[0].value("_recall", "") != "keyword") return "not keyword results";
    return {};
  });
}
BENCHMARK(BM_KeywordSearch)->Arg(100000)->Unit(benchmark::kMillisecond);

// The recall behind the memory question (hits, their graph neighbours, no agent run).
void BM_KeywordAnswerRecall(benchmark::State& state) {
  run(state, [](Corpus& c) -> std::string {
    auto recall = memory::answer_recall(*c.store, *c.engine, {.text = "how did the billing migration go", .startup_id = "acme"});
    if (!recall) return recall.error();
    if (!recall->keyword || recall->nodes.empty()) return "not keyword results";
    return {};
  });
}
BENCHMARK(BM_KeywordAnswerRecall)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
