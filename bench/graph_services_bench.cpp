// graph_query and the integrity report over startups of 10,000 to 100,000 nodes (a tenth of
// them work items, each with an action linked by an edge; one edge per ten nodes), to show how
// the time per call grows with the store. graph_query reads through the store's warm caches and
// its search index (BM_SearchIndexBuild is what the first query after a write pays for it);
// BM_GraphQueryTextScan is the same query by a plain pass over every node, for comparison. The
// integrity report reads every file anew by design.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "bench_dir.hpp"
#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "graph/graph_search.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Store {
  explicit Store(std::size_t nodes) {
    dir = bench_support::make_dir("plorin-graphsvc-bench");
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

// Runs the query once untimed, warming the read caches and building the search index.
template <typename Query>
void warm(benchmark::State&, Query query) {
  benchmark::DoNotOptimize(query());
}

void BM_GraphQueryText(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  graph_commands::GraphQuery q;
  q.text = "retry billing";
  warm(state, [&] { return graph_commands::graph_query(*s.store, q); });
  for (auto _ : state) benchmark::DoNotOptimize(graph_commands::graph_query(*s.store, q));
  state.SetComplexityN(state.range(0));
}

void BM_GraphQueryTextScan(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  graph_commands::GraphQuery q;
  q.text = "retry billing";
  warm(state, [&] { return graph_commands::graph_query_scan(*s.store, q); });
  for (auto _ : state) benchmark::DoNotOptimize(graph_commands::graph_query_scan(*s.store, q));
  state.SetComplexityN(state.range(0));
}

// A term only one node holds in its title: the cost of the arena scan alone.
void BM_GraphQueryTextRare(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  graph_commands::GraphQuery q;
  q.text = "4242";
  warm(state, [&] { return graph_commands::graph_query(*s.store, q); });
  for (auto _ : state) benchmark::DoNotOptimize(graph_commands::graph_query(*s.store, q));
  state.SetComplexityN(state.range(0));
}

// The first text query after one node is appended: what the store and the query cache redo
// for a grown file (the append itself is not timed).
void BM_GraphQueryTextAfterAppend(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  graph_commands::GraphQuery q;
  q.text = "retry billing";
  warm(state, [&] { return graph_commands::graph_query(*s.store, q); });
  static std::size_t appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const json node = {{"schema_version", 1},
                       {"node_id", fmt::format("acme/action/appended-{}", appended++)},
                       {"startup_id", "acme"},
                       {"node_type", "action"},
                       {"provenance", "inferred"},
                       {"created_at", "2030-01-01T00:00:00Z"},
                       {"title", "retry billing appended"}};
    if (!s.store->append("acme", node)) state.SkipWithError("append failed");
    state.ResumeTiming();
    benchmark::DoNotOptimize(graph_commands::graph_query(*s.store, q));
  }
  state.SetComplexityN(state.range(0));
}

void BM_GraphQueryAll(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  graph_commands::GraphQuery q;
  warm(state, [&] { return graph_commands::graph_query(*s.store, q); });
  for (auto _ : state) benchmark::DoNotOptimize(graph_commands::graph_query(*s.store, q));
  state.SetComplexityN(state.range(0));
}

// The floor under both: the warm reads and one pass over the nodes that keeps none.
void BM_GraphQueryNoMatch(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  graph_commands::GraphQuery q;
  q.node_types = std::vector<std::string>{"no_such_type"};
  warm(state, [&] { return graph_commands::graph_query(*s.store, q); });
  for (auto _ : state) benchmark::DoNotOptimize(graph_commands::graph_query(*s.store, q));
  state.SetComplexityN(state.range(0));
}

void BM_SearchIndexBuild(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  const auto nodes = s.store->read_all();
  for (auto _ : state) {
    graph_search::SearchIndex index;
    index.append(*nodes);
    benchmark::DoNotOptimize(index.size());
  }
  state.SetComplexityN(state.range(0));
}

// The same index over the compact records graph_query reads (contiguous blocks instead of
// trees spread over the heap).
void BM_SearchIndexBuildCompact(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  const auto nodes = s.store->records();
  for (auto _ : state) {
    graph_search::SearchIndex index;
    index.append(*nodes);
    benchmark::DoNotOptimize(index.size());
  }
  state.SetComplexityN(state.range(0));
}

void BM_IntegrityReport(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(s.store->integrity_report());
  state.SetComplexityN(state.range(0));
}

// The text queries also run at 1,000,000 nodes to show the growth past the usual store size.
BENCHMARK(BM_GraphQueryText)->Arg(10000)->Arg(30000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_GraphQueryTextScan)->Arg(10000)->Arg(30000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_GraphQueryTextRare)->Arg(10000)->Arg(30000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_GraphQueryTextAfterAppend)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_GraphQueryAll)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_GraphQueryNoMatch)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_SearchIndexBuild)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_SearchIndexBuildCompact)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_IntegrityReport)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
