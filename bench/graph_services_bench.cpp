// graph_query and the integrity report over startups of 10,000 to 100,000 nodes (a tenth of
// them work items, each with an action linked by an edge; one edge per ten nodes), to show how
// the time per call grows with the store. graph_query reads through the store's warm caches;
// the integrity report reads every file anew by design.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Store {
  explicit Store(std::size_t nodes) {
    const char* env = std::getenv("PLORIN_BENCH_DIR");
    fs::path base = env && *env ? fs::path(env) : fs::temp_directory_path();
    std::string tmpl = (base / "plorin-graphsvc-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    fs::create_directories(dir / "edges");
    std::ofstream n(dir / "acme.jsonl"), e(dir / "edges" / "acme.jsonl");
    for (std::size_t i = 0; i < nodes; ++i) {
      const bool work_item = i % 10 == 0;
      json node = {{"schema_version", 1},
                   {"node_id", fmt::format("acme/{}/{}", work_item ? "work_item" : "action", i)},
                   {"startup_id", "acme"},
                   {"node_type", work_item ? "work_item" : "action"},
                   {"provenance", "inferred"},
                   {"created_at", fmt::format("2024-01-01T00:{:02}:{:02}Z", i / 60 % 60, i % 60)},
                   {"title", fmt::format("{} item {} for billing", i % 7 ? "deploy" : "retry", i)},
                   {"body", "Some body text that is long enough to be realistic for a node."},
                   {"domain", i % 3 ? "ops" : "sales"}};
      n << node.dump() << '\n';
      if (work_item && i + 1 < nodes)
        e << graph_commands::edge_value("acme", node["node_id"].get<std::string>(), "created_from",
                                        fmt::format("acme/action/{}", i + 1), "bench")
                 .dump()
          << '\n';
    }
    store = std::make_unique<capture::GraphStore>(capture::GraphStoreOptions{.root = dir});
  }
  ~Store() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::unique_ptr<capture::GraphStore> store;
};

Store& store_of(std::size_t nodes) {
  static std::map<std::size_t, std::unique_ptr<Store>> stores;
  auto& s = stores[nodes];
  if (!s) s = std::make_unique<Store>(nodes);
  return *s;
}

void BM_GraphQueryText(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  graph_commands::GraphQuery q;
  q.text = "retry billing";
  (void)graph_commands::graph_query(*s.store, q);  // warms the read caches
  for (auto _ : state) benchmark::DoNotOptimize(graph_commands::graph_query(*s.store, q));
  state.SetComplexityN(state.range(0));
}

void BM_GraphQueryAll(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  graph_commands::GraphQuery q;
  (void)graph_commands::graph_query(*s.store, q);
  for (auto _ : state) benchmark::DoNotOptimize(graph_commands::graph_query(*s.store, q));
  state.SetComplexityN(state.range(0));
}

// The floor under both: the warm reads and one pass over the nodes that keeps none.
void BM_GraphQueryNoMatch(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  graph_commands::GraphQuery q;
  q.node_types = std::vector<std::string>{"no_such_type"};
  (void)graph_commands::graph_query(*s.store, q);
  for (auto _ : state) benchmark::DoNotOptimize(graph_commands::graph_query(*s.store, q));
  state.SetComplexityN(state.range(0));
}

void BM_IntegrityReport(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.store->integrity_report());
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_GraphQueryText)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_GraphQueryAll)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_GraphQueryNoMatch)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_IntegrityReport)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
