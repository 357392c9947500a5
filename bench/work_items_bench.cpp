// The work-item readers over one startup of 10,000 to 100,000 nodes (a tenth work items, each
// with an action and an artifact linked by edges; changes, issues and decisions between; every
// node dated within the last week), beside a bare pass over the store's cached records: the
// least any reader of the whole graph does. workitem_context runs with the AI brain down, so it
// scores every node of the startup by keywords and links.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "bench_dir.hpp"
#include "graph/capture.hpp"
#include "graph/graph_commands.hpp"
#include "work/work_context.hpp"
#include "work/work_items.hpp"
#include "work/work_report.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Store {
  explicit Store(std::size_t nodes) {
    dir = bench_support::make_dir("plorin-work-bench");
    fs::create_directories(dir / "edges");
    std::ofstream n(dir / "acme.jsonl"), e(dir / "edges" / "acme.jsonl");
    const auto now = std::chrono::system_clock::now();
    static constexpr const char* kTypes[] = {"work_item", "action", "artifact", "change", "issue",
                                             "decision",  "change", "action",   "issue",  "change"};
    for (std::size_t i = 0; i < nodes; ++i) {
      const std::string type = kTypes[i % 10];
      const std::string id = fmt::format("acme/{}/{}", type, i);
      const auto at = now - std::chrono::seconds(static_cast<long>(i % 500000));
      json node = {{"schema_version", 1},
                   {"node_id", id},
                   {"startup_id", "acme"},
                   {"node_type", type},
                   {"provenance", i % 4 ? "inferred" : "confirmed"},
                   {"created_at", capture::rfc3339_utc(at)},
                   {"title", fmt::format("{} item {} for billing", i % 7 ? "deploy" : "retry", i)},
                   {"body", "Some body text that is long enough to be realistic for a node."},
                   {"domain", i % 3 ? "ops" : "sales"}};
      if (i % 5 == 0)
        node["evidence"] = {{"source", "git"}, {"occurred_at", capture::rfc3339_utc(at)}};
      n << node.dump() << '\n';
      if (type == "work_item") {
        if (work_item.empty() && i >= nodes / 2) work_item = id;
        for (std::size_t k : {i + 1, i + 2})
          if (k < nodes)
            e << graph_commands::edge_value("acme", fmt::format("acme/{}/{}", kTypes[k % 10], k),
                                            "created_from", id, "bench")
                     .dump()
              << '\n';
      }
    }
    store = std::make_unique<capture::GraphStore>(capture::GraphStoreOptions{.root = dir});
    store->read_all();  // warm the caches
    store->read_edges_all();
  }
  ~Store() {
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::string work_item;
  std::unique_ptr<capture::GraphStore> store;
};

Store& store_of(std::size_t nodes) {
  static std::map<std::size_t, std::unique_ptr<Store>> stores;
  auto& s = stores[nodes];
  if (!s) s = std::make_unique<Store>(nodes);
  return *s;
}

void BM_BarePass(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const auto nodes = s.store->read_all();
    std::size_t of_startup = 0;
    for (const auto& n : *nodes) {
      const auto it = n.find("startup_id");
      if (it != n.end() && it->is_string() && it->get_ref<const std::string&>() == "acme") ++of_startup;
    }
    benchmark::DoNotOptimize(of_startup);
  }
  state.SetComplexityN(state.range(0));
}

void BM_Timeline(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(work_items::workitem_timeline(*s.store, "acme", s.work_item));
  state.SetComplexityN(state.range(0));
}

void BM_ContextBrainDown(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  // As the program's ranker is when the service is down: its check says so before any text.
  const graph_commands::BrainRanker down(
      [](auto&, auto&, auto) { return std::optional<graph_commands::RankedIndices>(); },
      [] { return false; });
  for (auto _ : state)
    benchmark::DoNotOptimize(work_items::workitem_context(*s.store, "acme", s.work_item, std::nullopt, down));
  state.SetComplexityN(state.range(0));
}

void BM_WeeklyReport(benchmark::State& state) {
  auto& s = store_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(work_report::weekly_report(*s.store, "acme", std::nullopt));
  state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_BarePass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_Timeline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ContextBrainDown)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_WeeklyReport)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
