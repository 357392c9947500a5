// The panel's quiet refresh every 15 s: a snapshot without the scan and the state doctor, on a
// repository whose registry and twelve record files hold 1,000 records each, beside decoding
// the same thirteen texts alone (no disk, no root resolution, no reply).
//
// The folder is PLORIN_BENCH_DIR when set, else the system temp folder.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "bench_dir.hpp"
#include "graph/capture.hpp"
#include "missions/records.hpp"
#include "missions/snapshot.hpp"
#include "missions/state_files.hpp"
#include "missions/registry.hpp"
#include "support/env_support.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;

template <class Record>
void fill(Record& r, int i) {
  r.id = fmt::format("record-{}-{}", i, 1750000000000 + i);
  if constexpr (requires { r.created_at_ms; }) r.created_at_ms = 1750000000000 + i;
  if constexpr (requires { r.updated_at_ms; }) r.updated_at_ms = 1750000000000 + i;
  if constexpr (requires { r.status; }) r.status = "merged";
  if constexpr (requires { r.summary; }) r.summary = std::string(300, 's');
  if constexpr (requires { r.payload; }) r.payload = {{"branch_name", "parallel/w"}, {"n", i}, {"ok", true}};
  if constexpr (requires { r.evidence; }) r.evidence = {"npm test exited 0", std::string(120, 'e')};
  if constexpr (requires { r.stdout_tail; }) r.stdout_tail = std::string(2000, 'o');
  if constexpr (requires { r.worker_packets; }) r.worker_packets.resize(2);
}

template <class File>
std::string file_text(const fs::path& root, std::string_view rel) {
  File f;
  f.repo_root = root.string();
  f.own_path() = std::string(rel);
  for (int i = 0; i < 1000; ++i) {
    typename File::RecordType r{};
    fill(r, i);
    f.records().push_back(std::move(r));
  }
  f.updated_at_ms = 1750000001000;
  return *encode_state_file(f) + "\n";
}

struct Fixture {
  fs::path dir = bench_support::make_dir("plorin-mission-snapshot-bench");
  fs::path root = dir / "repo";
  paths::PathAllowlist allowlist;
  capture::GraphStore store{capture::GraphStoreOptions{.root = dir / "graph"}};
  std::vector<std::string> texts;

  template <class File>
  void write(std::string_view rel) {
    texts.push_back(file_text<File>(root, rel));
    std::ofstream(root / rel, std::ios::binary) << texts.back();
  }

  Fixture() {
    fs::create_directories(root / ".veskel/mission-control");
    auto spec = env_support::child_spec({"git", "init", "-q", root.string()});
    (void)env_support::run(std::move(spec));
    (void)allowlist.grant("bench", dir.string());
    write<MissionControlRegistryFile>(".veskel/mission-control/registry.json");
    write<MissionControlCompletionRunsFile>(".veskel/mission-control/completion-control.json");
    write<MissionControlVerificationRunsFile>(".veskel/mission-control/verification-runs.json");
    write<MissionControlReviewSnapshotsFile>(".veskel/mission-control/review-snapshots.json");
    write<MissionControlMergeDecisionsFile>(".veskel/mission-control/merge-decisions.json");
    write<MissionControlMergeReceiptsFile>(".veskel/mission-control/merge-receipts.json");
    write<MissionControlWorktreeCleanupReceiptsFile>(".veskel/mission-control/worktree-cleanup-receipts.json");
    write<MissionControlReissueEventsFile>(".veskel/mission-control/reissue-events.json");
    write<MissionControlReviewFindingsFile>(".veskel/mission-control/review-findings.json");
    write<MissionControlExternalApprovalsFile>(".veskel/mission-control/external-approvals.json");
    write<MissionControlExecutionReceiptsFile>(".veskel/mission-control/execution-receipts.json");
    write<MissionControlLearningEventsFile>(".veskel/mission-control/learning-events.json");
    write<MissionControlHumanAcceptancesFile>(".veskel/mission-control/human-acceptance.json");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The call as the command row makes it: the snapshot and its reply value (the IPC layer then
// serialises that value; the Reply variant adds the serialisation).
void quiet_snapshot(benchmark::State& state, bool serialise) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = parallel_mission_snapshot(f.allowlist, f.store, f.root.string(), false, false);
    if (!s) {
      state.SkipWithError(s.error().c_str());
      break;
    }
    for (const auto* part : {&s->registry, &s->merge_receipts, &s->human_acceptances})
      if (part->error) state.SkipWithError(part->error->c_str());
    auto reply = to_json(std::move(*s));
    if (serialise) bytes = reply.dump().size();
    benchmark::DoNotOptimize(reply);
  }
  if (serialise) state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
void BM_QuietSnapshot(benchmark::State& state) { quiet_snapshot(state, false); }
void BM_QuietSnapshotSerialised(benchmark::State& state) { quiet_snapshot(state, true); }
BENCHMARK(BM_QuietSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuietSnapshotSerialised)->Unit(benchmark::kMillisecond);

template <class File>
void decode_one(benchmark::State& state, const std::string& text) {
  auto f = decode_state_file<File>(text);
  if (!f) state.SkipWithError(f.error().text().c_str());
  benchmark::DoNotOptimize(f);
}

void BM_DecodeSameFilesAlone(benchmark::State& state) {
  auto& f = fixture();
  const auto& t = f.texts;
  std::size_t total = 0;
  for (const auto& s : t) total += s.size();
  for (auto _ : state) {
    decode_one<MissionControlRegistryFile>(state, t[0]);
    decode_one<MissionControlCompletionRunsFile>(state, t[1]);
    decode_one<MissionControlVerificationRunsFile>(state, t[2]);
    decode_one<MissionControlReviewSnapshotsFile>(state, t[3]);
    decode_one<MissionControlMergeDecisionsFile>(state, t[4]);
    decode_one<MissionControlMergeReceiptsFile>(state, t[5]);
    decode_one<MissionControlWorktreeCleanupReceiptsFile>(state, t[6]);
    decode_one<MissionControlReissueEventsFile>(state, t[7]);
    decode_one<MissionControlReviewFindingsFile>(state, t[8]);
    decode_one<MissionControlExternalApprovalsFile>(state, t[9]);
    decode_one<MissionControlExecutionReceiptsFile>(state, t[10]);
    decode_one<MissionControlLearningEventsFile>(state, t[11]);
    decode_one<MissionControlHumanAcceptancesFile>(state, t[12]);
  }
  state.counters["files_MB"] = static_cast<double>(total) / 1e6;
}
BENCHMARK(BM_DecodeSameFilesAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
