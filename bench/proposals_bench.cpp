// list_all_proposals on a graph of 100,000 nodes over 10 startups holding 2,000 proposals, 1,500
// of them resolved by receipts in other startups' files; beside it the yardstick of one bare pass
// over the same cached read_all snapshot that copies every proposal node. Both reuse one warm
// store, so the cost measured is the resolved set, the selection and the sort: the target is at
// most 2x the yardstick.
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_dir.hpp"
#include "graph/capture.hpp"
#include "sources/proposals.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kStartups = 10;
constexpr int kNodes = 100000;
constexpr int kProposals = 2000;
constexpr int kReceipts = 1500;

struct World {
  World() {
    home = bench_support::make_dir("plorin-proposals-bench");
    fs::create_directories(home / "graph" / "edges");
    std::vector<std::ofstream> files;
    for (int s = 0; s < kStartups; ++s) files.emplace_back(home / "graph" / fmt::format("s{}.jsonl", s));
    int written = 0;
    for (int p = 0; p < kProposals; ++p, ++written) {
      const std::string startup = fmt::format("s{}", p % kStartups);
      // Times out of order, so the sort has work to do.
      const std::string at = fmt::format("2025-{:02}-{:02}T{:02}:00:00Z", 1 + p % 12, 1 + p % 28, p % 24);
      const json node = proposals::build_proposal_node(
          startup, "send_reply", "support", "Reply to a@b.example", "Subject: s\n\nbody",
          proposals::send_reply_payload("a@b.example", "", fmt::format("s{}", p), "body", ""), at);
      files[p % kStartups] << node.dump() << '\n';
      if (p < kReceipts) {
        const int other = (p + 1) % kStartups;
        files[other] << proposals::build_receipt_node(fmt::format("s{}", other), node["node_id"], "send_reply",
                                                      "rejected", "reject-x", "no", at)
                            .dump()
                     << '\n';
        ++written;
      }
    }
    for (int i = 0; written < kNodes; ++i, ++written) {
      const std::string startup = fmt::format("s{}", i % kStartups);
      files[i % kStartups] << json{{"schema_version", 1}, {"node_id", fmt::format("{}/issue/{}", startup, i)},
                                   {"startup_id", startup}, {"node_type", "issue"}, {"provenance", "inferred"},
                                   {"created_at", "2025-01-01T00:00:00Z"}, {"title", fmt::format("issue {}", i)},
                                   {"body", "Some body text that is long enough to be realistic for a node."},
                                   {"domain", "support"}}
                                  .dump()
                           << '\n';
    }
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  capture::GraphStoreOptions options() const {
    capture::GraphStoreOptions o;
    o.root = home / "graph";
    return o;
  }
  fs::path home;
};

World& world() {
  static World w;
  return w;
}

void BM_ListAllProposalsWarm(benchmark::State& state) {
  capture::GraphStore store(world().options());
  if (proposals::list_all_proposals(store).size() != kProposals - kReceipts)
    state.SkipWithError("unexpected pending count");
  for (auto _ : state) benchmark::DoNotOptimize(proposals::list_all_proposals(store));
}

void BM_BarePassCopyingProposalsWarm(benchmark::State& state) {
  capture::GraphStore store(world().options());
  store.read_all();
  for (auto _ : state) {
    const auto nodes = store.read_all();
    json out = json::array();
    for (const auto& n : *nodes) {
      const auto it = n.find("node_type");
      if (it != n.end() && it->is_string() && it->get_ref<const std::string&>() == "proposed_action") out.push_back(n);
    }
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_ListAllProposalsWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BarePassCopyingProposalsWarm)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
