// The state doctor on real repositories and a real graph store: one small fixture per finding.
#include "missions/state_doctor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "missions/registry.hpp"
#include "missions/segments.hpp"
#include "support/mission_repos.hpp"

namespace state_doctor_test {
namespace {

namespace fs = std::filesystem;
namespace pm = parallel_mission;
using nlohmann::json;

constexpr std::int64_t kNow = 1'750'000'000'000;

class StateDoctor : public test_support::MissionRepos {
 protected:
  pm::StateOptions at(std::int64_t ms) {
    pm::StateOptions o;
    o.clock = [ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
    return o;
  }
  pm::MissionControlStateDoctorReport doctor(std::int64_t now = kNow, bool with_store = true) {
    return pm::parallel_mission_state_doctor_inner(app_dir, with_store ? &store : nullptr, at(now));
  }
  fs::path state(const std::string& name) { return app_dir / ".veskel/mission-control" / name; }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(state(name).parent_path());
    test_support::write_file(state(name), text);
  }
  void runs(std::vector<std::tuple<std::string, std::string, std::int64_t>> list) {
    pm::MissionControlVerificationRunsFile f;
    f.repo_root = app_dir.string();
    f.state_path = ".veskel/mission-control/verification-runs.json";
    for (auto& [id, status, at] : list) {
      pm::MissionControlVerificationRunRecord r;
      r.id = id;
      r.command = "git diff --check";
      r.status = status;
      r.created_at_ms = at;
      f.runs.push_back(r);
    }
    ASSERT_TRUE(pm::write_verification_runs_file(app_dir, f));
  }
};

const pm::MissionControlStateDoctorCheck* find(const pm::MissionControlStateDoctorReport& r, const std::string& id) {
  for (const auto& c : r.checks)
    if (c.id == id) return &c;
  return nullptr;
}
bool has_repair(const pm::MissionControlStateDoctorReport& r, const std::string& id) {
  for (const auto& c : r.repair_candidates)
    if (c.id == id) return true;
  return false;
}
std::vector<std::string> ids_starting(const pm::MissionControlStateDoctorReport& r, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& c : r.checks)
    if (c.id.starts_with(prefix)) out.push_back(c.id);
  return out;
}

TEST_F(StateDoctor, AFreshRepositoryNeedsOnlyAVerificationRun) {
  const auto r = doctor();
  std::size_t missing = 0;
  for (const auto& c : r.checks)
    if (c.id.starts_with("state-file-") && c.id.ends_with("-missing") && c.status == "pass") ++missing;
  EXPECT_EQ(missing, 13u);
  ASSERT_TRUE(find(r, "state-residue-none"));
  ASSERT_TRUE(find(r, "verification-runs-empty"));
  EXPECT_EQ(find(r, "verification-runs-empty")->status, "review");
  EXPECT_TRUE(has_repair(r, "repair-verification-run"));
  EXPECT_EQ(find(r, "graphstore-jsonl-clean")->status, "pass");
  EXPECT_EQ(find(r, "graphstore-mission-control-records")->status, "pass");
  EXPECT_EQ(r.status, "review");
  EXPECT_EQ(r.checked_at_ms, kNow);
  for (const auto& c : r.checks) EXPECT_FALSE(c.destructive);
  EXPECT_TRUE(r.copyable_report.starts_with("# Davedaz Udedizo State Doctor\n\nStatus: review\nRepo: " +
                                            app_dir.string() + "\nChecked: 2025-06-15T15:06:40Z\n\n## Checks\n"))
      << r.copyable_report;
  EXPECT_NE(r.copyable_report.find("- [review] Verification receipt recency: No real exit-code verification receipt "
                                   "is recorded yet. (.veskel/mission-control/verification-runs.json)"),
            std::string::npos);
  EXPECT_FALSE(r.copyable_report.ends_with("\n"));
  const auto without = doctor(kNow, false);
  EXPECT_EQ(find(without, "graphstore-not-available")->status, "review");
  EXPECT_FALSE(fs::exists(app_dir / ".veskel"));  // read-only
}

TEST_F(StateDoctor, StateFilesAndResidue) {
  put("merge-receipts.json", R"({"schema_version": 2, "repo_root": ")" + app_dir.string() +
                                 R"(", "state_path": ".veskel/mission-control/merge-receipts.json", "receipts": [], "updated_at_ms": 1})");
  put("review-findings.json", "null");
  put("learning-events.json", "{oops");
  put("human-acceptance.json", "\xff\xfe");
  put("reissue-events.json", R"({"schema_version": 1, "repo_root": "/elsewhere", "state_path": "wrong.json", "events": [{}, {}]})");
  put(".merge-receipts.json.123.456.tmp", "");
  auto r = doctor();
  EXPECT_EQ(find(r, "state-file-merge-receipts")->status, "block");
  EXPECT_EQ(find(r, "state-file-merge-receipts")->detail, "schema mismatch: expected 1, found 2; receipts records: 0");
  EXPECT_EQ(find(r, "state-file-review-findings")->detail,
            "schema_version missing; repo_root missing; state_path missing; findings array missing");
  EXPECT_TRUE(find(r, "state-file-learning-events-json")->detail.starts_with("State file is not valid JSON: "));
  EXPECT_EQ(find(r, "state-file-human-acceptance-read")->detail,
            "State file exists but cannot be read: stream did not contain valid UTF-8");
  EXPECT_EQ(find(r, "state-file-reissue-events")->detail,
            "schema v1; repo_root mismatch: /elsewhere; state_path mismatch: expected "
            ".veskel/mission-control/reissue-events.json, found wrong.json; events records: 2");
  // The schema candidate comes before those of later files.
  ASSERT_GE(r.repair_candidates.size(), 2u);
  EXPECT_EQ(r.repair_candidates[0].id, "repair-merge-receipts-schema");
  EXPECT_EQ(find(r, "state-residue-present")->status, "review");
  EXPECT_EQ(find(r, "state-residue-present")->detail, "Found residue files: .merge-receipts.json.123.456.tmp");
  put(".registry.json.lock", "pid=1");
  r = doctor();
  EXPECT_EQ(find(r, "state-residue-present")->status, "block");
  EXPECT_EQ(find(r, "state-residue-present")->detail,
            "Found residue files: .merge-receipts.json.123.456.tmp, .registry.json.lock");
  EXPECT_EQ(r.status, "block");
  fs::remove(state(".registry.json.lock"));
  fs::remove(state(".merge-receipts.json.123.456.tmp"));
  EXPECT_TRUE(find(doctor(), "state-residue-clean"));
}

TEST_F(StateDoctor, RegistryScanPacketsAndAFinishedWorker) {
  auto w1 = create("w1", "parallel/w1", "app-w1");  // its result document is missing
  auto w2 = create("w2", "parallel/w2", "app-w2");
  test_support::write_file(w2.dir() / "docs/parallel-work/2026-06-17-results/w2-result.md", "# done");
  app.git({"worktree", "add", "-q", "-b", "parallel/stray", (base / "app-stray").string()});
  auto registry = pm::read_registry_file(app_dir);
  ASSERT_TRUE(registry);
  for (auto& w : registry->workers)
    if (w.id == "w1") w.result_doc_received = true;
  pm::MissionControlRegistryWorker lost;
  lost.id = "lost";
  lost.status = "working";
  lost.path = (base / "app-lost").string();
  registry->workers.push_back(lost);
  // Merged and cleaned up: document and folder gone, nothing to report.
  pm::MissionControlRegistryWorker done;
  done.id = "done";
  done.status = "merged";
  done.path = (base / "app-done").string();
  done.result_doc_path = "docs/parallel-work/2026-06-17-results/done-result.md";
  done.result_doc_received = true;
  registry->workers.push_back(done);
  ASSERT_TRUE(pm::write_registry_file(app_dir, *registry));
  // Its folder went through the cleanup, which left its receipt.
  pm::MissionControlWorktreeCleanupReceiptsFile cleanups;
  cleanups.repo_root = app_dir.string();
  cleanups.state_path = ".veskel/mission-control/worktree-cleanup-receipts.json";
  pm::MissionControlWorktreeCleanupReceipt cleaned;
  cleaned.id = "worktree-cleanup-receipt-1";
  cleaned.worker_id = "done";
  cleaned.status = "removed";
  cleaned.path = done.path.value();
  cleaned.summary = "removed";
  cleaned.payload = nlohmann::json::object();
  cleanups.receipts.push_back(cleaned);
  ASSERT_TRUE(pm::write_worktree_cleanup_receipts_file(app_dir, cleanups));
  pm::MissionControlCompletionRunsFile completion;
  completion.repo_root = app_dir.string();
  completion.state_path = ".veskel/mission-control/completion-control.json";
  pm::MissionControlCompletionRun run;
  run.id = "Run-7";
  run.worker_packets.push_back({.id = "W1"});
  run.worker_packets.push_back({.id = "Packet B"});
  completion.runs.push_back(run);
  ASSERT_TRUE(pm::write_completion_runs_file(app_dir, completion));
  // The registry knows "run-7-w1" only in capitals.
  registry = pm::read_registry_file(app_dir);
  pm::MissionControlRegistryWorker packet;
  packet.id = "RUN-7-W1";
  packet.status = "planned";
  registry->workers.push_back(packet);
  ASSERT_TRUE(pm::write_registry_file(app_dir, *registry));

  const auto r = doctor();
  ASSERT_TRUE(find(r, "registry-result-doc-w1"));
  EXPECT_EQ(find(r, "registry-result-doc-w1")->status, "block");
  EXPECT_EQ(find(r, "registry-result-doc-w1")->detail,
            "Worker w1 points to missing result doc docs/parallel-work/2026-06-17-results/w1-result.md");
  EXPECT_TRUE(has_repair(r, "repair-result-doc-w1"));
  EXPECT_FALSE(find(r, "registry-result-doc-w2"));  // found in the worker's own worktree
  EXPECT_EQ(ids_starting(r, "registry-worker-not-scanned-"), std::vector<std::string>{"registry-worker-not-scanned-lost"});
  EXPECT_EQ(ids_starting(r, "scanner-worker-not-registered-"),
            std::vector<std::string>{"scanner-worker-not-registered-stray"});
  EXPECT_EQ(ids_starting(r, "packet-not-registered-"), std::vector<std::string>{"packet-not-registered-run-7-packet-b"});
  EXPECT_EQ(find(r, "packet-not-registered-run-7-packet-b")->detail,
            "Saved packet Packet B expects worker run-7-packet-b, but registry has no matching worker.");
  for (const auto& c : r.checks) EXPECT_EQ(c.id.find("done"), std::string::npos) << c.id;
}

TEST_F(StateDoctor, VerificationRecency) {
  runs({{"verification-run-failed-1", "failed", kNow - 60'000}});
  auto r = doctor();
  EXPECT_EQ(find(r, "verification-runs-latest-failed")->detail,
            "Latest verification receipt verification-run-failed-1 failed: git diff --check");
  EXPECT_EQ(find(r, "verification-runs-latest-failed")->status, "block");
  runs({{"verification-run-passed-2", "passed", kNow - 86'400'000}, {"older", "failed", kNow - 90'000'000}});
  EXPECT_EQ(find(doctor(), "verification-runs-current")->detail,
            "Latest verification receipt verification-run-passed-2 is recent and passed.");
  EXPECT_TRUE(find(doctor(kNow + 1), "verification-runs-stale"));
  put("verification-runs.json", "[");
  EXPECT_EQ(find(doctor(), "verification-runs-unreadable")->status, "block");
}

TEST_F(StateDoctor, GraphIntegrityAndProjection) {
  // Records in the state, no node of this repository in the graph.
  pm::MissionControlMergeReceiptsFile receipts;
  receipts.repo_root = app_dir.string();
  receipts.state_path = ".veskel/mission-control/merge-receipts.json";
  for (int i = 1; i <= 7; ++i) {
    pm::MissionControlMergeReceipt m;
    m.id = fmt::format("merge-receipt-merged-{}", i);
    m.status = "merged";
    m.summary = "s";
    m.payload = json::object();
    m.created_at_ms = 10 - i;
    receipts.receipts.push_back(m);
  }
  ASSERT_TRUE(pm::write_merge_receipts_file(app_dir, receipts));
  auto r = doctor();
  EXPECT_EQ(find(r, "graphstore-missing-mission-control-records")->detail,
            "Local Davedaz Udedizo state has 7 record(s), but no matching GraphStore nodes were found for this repo key.");
  // Once other records of the repository are mirrored, the seven unmirrored ones are named.
  create("w1", "parallel/w1", "app-w1");
  r = doctor();
  const auto* divergence = find(r, "graphstore-state-divergence");
  ASSERT_TRUE(divergence);
  EXPECT_EQ(divergence->detail,
            "7 Davedaz Udedizo state record(s) have no matching GraphStore projection for this repo key. Examples: "
            "merge-receipts:merge-receipt-merged-1, merge-receipts:merge-receipt-merged-2, "
            "merge-receipts:merge-receipt-merged-3, merge-receipts:merge-receipt-merged-4, "
            "merge-receipts:merge-receipt-merged-5");

  // A torn line, a stale lock and an edge to nowhere in the graph folder.
  {
    std::ofstream torn(store.node_file_for("acme"), std::ios::app);
    torn << "{\"node_id\": \"acme/x\"\n";
  }
  test_support::write_file(store.root() / ".acme.jsonl.lock", "pid=1\n");
  ASSERT_TRUE(store.append_edge("mission-control", pm::mission_control_edge("mission-control/a", "created_from",
                                                                             "mission-control/b", "d",
                                                                             "2025-01-01T00:00:00Z")));
  r = doctor();
  EXPECT_EQ(find(r, "graphstore-jsonl-quarantine")->status, "block");
  EXPECT_EQ(find(r, "graphstore-write-residue")->status, "block");
  EXPECT_EQ(find(r, "graphstore-dangling-edges")->detail, "Found 1 edge(s) whose endpoint is missing from the read model.");
  EXPECT_TRUE(has_repair(r, "repair-graphstore-jsonl-quarantine"));
  EXPECT_EQ(r.status, "block");
}

}  // namespace
}  // namespace state_doctor_test
