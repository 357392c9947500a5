// Mission state files: decoding a 5,000-record file (about 10 MB) straight into its envelope
// beside nlohmann::json::parse of the same text (a tree and nothing more), and one locked
// read-append-write of that file (lock, read, decode, append, sort, pretty-write, fsync, rename).
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench_dir.hpp"
#include "missions/records.hpp"
#include "missions/state_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;

struct BenchDir {
  BenchDir() {
    path = bench_support::make_dir("plorin-missions-bench");
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

MissionControlReviewFindingsFile big_file() {
  MissionControlReviewFindingsFile f;
  f.repo_root = "/work/repo";
  f.state_path = ".veskel/mission-control/review-findings.json";
  for (int i = 0; i < 5000; ++i) {
    MissionControlReviewFinding r;
    r.id = fmt::format("review-finding-final-gate-worker-{}-{}", i % 7, 1718600000000 + i);
    r.source = "final_gate";
    r.status = "open";
    r.worker_id = fmt::format("worker-{}", i % 7);
    r.severity = "P1";
    r.title = fmt::format("Finding {} about the billing retry path", i);
    r.detail = std::string(900, 'd') + " \"quoted\" détail\n";
    r.evidence = {std::string(400, 'e'), "npm test exited 1", "see docs/parallel-work/result.md"};
    r.payload = {{"gate", {{"checks", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, {"status", "blocked"}}},
                 {"notes", std::string(200, 'n')},
                 {"score", 0.75}};
    r.created_at_ms = 1718600000000 + i;
    f.findings.push_back(std::move(r));
  }
  f.updated_at_ms = 1718600005000;
  return f;
}

const std::string& big_text() {
  static const std::string text = *encode_state_file(big_file()) + "\n";
  return text;
}

void BM_DecodeStateFile(benchmark::State& state) {
  const std::string& text = big_text();
  for (auto _ : state) {
    auto f = decode_state_file<MissionControlReviewFindingsFile>(text);
    if (!f) state.SkipWithError(f.error().text().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_DecodeStateFile)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseSameText(benchmark::State& state) {
  const std::string& text = big_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseSameText)->Unit(benchmark::kMillisecond);

void BM_LockedReadAppendWrite(benchmark::State& state) {
  static const BenchDir dir;
  const fs::path root = dir.path / "repo";
  fs::create_directories(root / ".veskel/mission-control");
  std::ofstream(root / ".veskel/mission-control/review-findings.json", std::ios::binary) << big_text();
  const MissionControlReviewFinding extra = big_file().findings.front();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto f = update_record_file<MissionControlReviewFindingsFile>(
        root, [&](MissionControlReviewFindingsFile& file, std::int64_t now) -> std::expected<void, std::string> {
          auto r = extra;
          r.id = fmt::format("bench-{}", ++n);
          r.created_at_ms = now;
          file.findings.push_back(std::move(r));
          file.updated_at_ms = now;
          return {};
        });
    if (!f) state.SkipWithError(f.error().c_str());
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_LockedReadAppendWrite)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
