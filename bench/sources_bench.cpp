// One auto-sync pass (connector::sync_all) over 10 connections whose stub fetcher hands back 25
// items each, all stored already, on a graph of 100,000 nodes over 10 startups; beside it the
// yardstick of one read_all plus 250 `has` calls. A pass must not re-read the graph per item:
// the target is at most 1.5x the yardstick. "Cold" variants start each iteration on a fresh
// GraphStore (nothing cached: the first read parses the files); "Warm" ones reuse one store.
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
#include "sources/connector.hpp"
#include "sources/rules.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kStartups = 10;
constexpr int kNodesPerStartup = 10000;
constexpr int kConnections = 10;
constexpr int kItems = 25;

std::vector<connector::SourceItem> items_of(const std::string& id) {
  std::vector<connector::SourceItem> out;
  for (int i = 0; i < kItems; ++i)
    out.push_back({fmt::format("{}-{}", id, i), "2025-01-01T00:00:00Z", "Deploy failed",
                   "From: ops@vendor.example\nlog", "", "", "", ""});
  return out;
}

struct World {
  World() {
    home = bench_support::make_dir("plorin-sources-bench");
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    graph = home / ".local/share/VeskelAI/graph";
    fs::create_directories(graph / "edges");
    for (int s = 0; s < kStartups; ++s) {
      const std::string startup = fmt::format("s{}", s);
      std::ofstream out(graph / (startup + ".jsonl"));
      for (int i = 0; i < kNodesPerStartup; ++i)
        out << json{{"schema_version", 1}, {"node_id", fmt::format("{}/issue/{}", startup, i)},
                    {"startup_id", startup}, {"node_type", "issue"}, {"provenance", "inferred"},
                    {"created_at", "2025-01-01T00:00:00Z"}, {"title", fmt::format("issue {}", i)},
                    {"body", "Some body text that is long enough to be realistic for a node."},
                    {"domain", "support"}}
                   .dump()
            << '\n';
    }
    // The synced items are the startup's newest lines, as after earlier passes.
    std::ofstream out(graph / "s0.jsonl", std::ios::app);
    json list = json::array();
    for (int c = 0; c < kConnections; ++c) {
      const std::string id = fmt::format("team{}", c);
      list.push_back({{"company", "s0"}, {"id", id}, {"kind", "vercel"}});
      for (const auto& item : items_of(id)) {
        out << connector::item_node("s0", "vercel:" + id, item).dump() << '\n';
        ids.push_back(fmt::format("s0/vercel:{}/{}", id, item.id));
      }
    }
    out.close();
    std::ofstream(home / ".local/share/VeskelAI/connections.json") << list.dump(2);
    // The stub hands back a copy of lists made once, so the pass is what gets measured.
    for (int c = 0; c < kConnections; ++c) {
      const std::string id = fmt::format("team{}", c);
      lists[id] = items_of(id);
    }
    connector::set_fetcher("vercel", [this](const connector::FetchRequest& r) { return lists.at(r.id); });
    // One rule, so a pass would have something to sort new mail by.
    capture::GraphStore store;
    if (!rules::rule_set(store, "s1", "@vendor.example", "ops")) std::abort();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path home, graph;
  std::vector<std::string> ids;
  std::map<std::string, std::vector<connector::SourceItem>> lists;
};

World& world() {
  static World w;
  return w;
}

void BM_SyncAllCold(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<capture::GraphStore>();
    state.ResumeTiming();
    const json r = connector::sync_all(*store);
    if (r["added"] != 0) state.SkipWithError("items were not stored yet");
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  (void)w;
}

void BM_ReadAllPlus250HasCold(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<capture::GraphStore>();
    state.ResumeTiming();
    benchmark::DoNotOptimize(store->read_all()->size());
    std::size_t found = 0;
    for (const auto& id : w.ids) found += store->has("s0", id);
    if (found != w.ids.size()) state.SkipWithError("ids missing");
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

void BM_SyncAllWarm(benchmark::State& state) {
  world();
  capture::GraphStore store;
  connector::sync_all(store);
  for (auto _ : state) benchmark::DoNotOptimize(connector::sync_all(store));
}

void BM_ReadAllPlus250HasWarm(benchmark::State& state) {
  auto& w = world();
  capture::GraphStore store;
  store.read_all();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.read_all()->size());
    std::size_t found = 0;
    for (const auto& id : w.ids) found += store.has("s0", id);
    benchmark::DoNotOptimize(found);
  }
}

// What the stub fetchers and the connections file cost a pass by themselves, outside the graph.
void BM_ConnectionsAndFetchersOnly(benchmark::State& state) {
  world();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& r : connector::connections()) {
      auto fetch = connector::fetcher_for(r["kind"].get<std::string>());
      n += (*fetch)({r["kind"], r["id"], std::nullopt})->size();
    }
    benchmark::DoNotOptimize(n);
  }
}

BENCHMARK(BM_SyncAllCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAllPlus250HasCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncAllWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAllPlus250HasWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectionsAndFetchersOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
