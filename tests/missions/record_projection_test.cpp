// The graph mirror of mission records: worked examples pinned, the status and risk tables of
// every work-item builder, completion runs, and projecting a record twice.
#include "missions/record_projection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "missions/projection.hpp"
#include "missions/segments.hpp"
#include "support/temp_home.hpp"

namespace record_projection_test {
namespace {

namespace fs = std::filesystem;
using namespace parallel_mission;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t kT = 1767225600000;  // 2026-01-01T00:00:00Z
const fs::path kAcme = "/srv/acme";
constexpr std::string_view kMergeReceipts = ".veskel/mission-control/merge-receipts.json";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RecordProjection : public ::testing::Test {
 protected:
  test_support::TempDir tmp;
  capture::GraphStore store{options(tmp.path() / "graph")};

  // A store that gives up on a held lock quickly.
  static capture::GraphStoreOptions options(fs::path root) {
    capture::GraphStoreOptions o;
    o.root = std::move(root);
    o.lock_wait = 200ms;
    o.lock_retry = 5ms;
    return o;
  }

  std::vector<json> nodes() {
    const auto all = store.read_all();
    return {all->begin(), all->end()};
  }
  std::vector<json> edges() {
    const auto all = store.read_edges_all();
    return {all->begin(), all->end()};
  }
  std::optional<json> node(std::string_view id) {
    for (auto& n : nodes())
      if (n["node_id"] == id) return n;
    return std::nullopt;
  }
};

MissionControlMergeReceipt login_fix(std::optional<std::string> commit) {
  MissionControlMergeReceipt r;
  r.id = "login-fix";
  r.status = "merged";
  r.merge_commit = std::move(commit);
  r.summary = "Merged the login fix";
  r.payload = json::object();
  r.created_at_ms = kT;
  return r;
}

MissionControlMergeReceiptsFile receipts_file() {
  MissionControlMergeReceiptsFile f;
  f.repo_root = "/srv/acme";
  f.state_path = std::string(kMergeReceipts);
  return f;
}

TEST_F(RecordProjection, MergeReceiptWorkedExample) {
  EXPECT_EQ(mission_control_repo_key(kAcme), "acme-7ccdfd72");
  ASSERT_TRUE(remember_merge_receipt_recorded(store, kAcme, receipts_file(), login_fix("a1b2c3d")));
  const std::string item = "mission-control/work_item/merge-receipt-acme-7ccdfd72-login-fix";
  const std::string action =
      "mission-control/action/mission-control-manual-merge-receipt-recorded-acme-7ccdfd72-login-fix-b40363f8c32a2574";
  const auto all = nodes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["node_id"], item);
  EXPECT_EQ(all[1]["node_id"], action);

  const json& w = all[0];
  EXPECT_EQ(w.size(), 18u);
  EXPECT_EQ(w["status"], "closed");
  EXPECT_EQ(w["risk"], "high");
  EXPECT_EQ(w["title"], "Davedaz Udedizo merge receipt: merged");
  EXPECT_EQ(w["created_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(w["body"], "Status: merged\nMerge commit: a1b2c3d\nSummary: Merged the login fix");
  EXPECT_EQ(w["source"], (json{{"kind", "mission_control_merge_receipt"}, {"external_id", "login-fix"}}));
  EXPECT_EQ(w["evidence"], (json{{"source", "veskel"},
                                 {"detail", "Davedaz Udedizo manual merge receipt persisted to repo state"},
                                 {"repo_root", "/srv/acme"},
                                 {"state_path", kMergeReceipts},
                                 {"receipt_id", "login-fix"},
                                 {"decision_id", nullptr},
                                 {"status", "merged"},
                                 {"merge_commit", "a1b2c3d"},
                                 {"occurred_at", "2026-01-01T00:00:00Z"}}));

  const json& a = all[1];
  EXPECT_EQ(a["action_kind"], "mission_control_manual_merge_receipt_recorded");
  EXPECT_EQ(a["work_item_status_after"], "closed");
  EXPECT_EQ(a["created_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(a["title"], "Davedaz Udedizo recorded merge receipt: merged");
  EXPECT_EQ(a["body"], w["body"]);
  EXPECT_EQ(a["mission_control_merge_commit"], "a1b2c3d");
  EXPECT_EQ(a["mission_control_merge_decision_id"], nullptr);
  EXPECT_EQ(a["evidence"], (json{{"source", "veskel"},
                                 {"detail", "Davedaz Udedizo manual merge receipt event persisted to repo state"},
                                 {"repo_root", "/srv/acme"},
                                 {"state_path", kMergeReceipts},
                                 {"receipt_id", "login-fix"},
                                 {"event", "mission_control_manual_merge_receipt_recorded"},
                                 {"occurred_at", "2026-01-01T00:00:00Z"}}));
  EXPECT_FALSE(a.contains("risk"));
  EXPECT_FALSE(a.contains("source"));

  const auto e = edges();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["edge_id"], action + "__created_from__" + item);
  EXPECT_EQ(e[0]["evidence"]["detail"], "Davedaz Udedizo recorded a manual merge receipt");
  EXPECT_EQ(e[0]["evidence"]["occurred_at"], "2026-01-01T00:00:00Z");

  // Without a merge commit the hash text has an empty part.
  const json without = merge_receipt_work_item_node(kAcme, kMergeReceipts, login_fix(std::nullopt));
  EXPECT_EQ(without["mission_control_merge_commit"], nullptr);
  ASSERT_TRUE(remember_merge_receipt_recorded(store, kAcme, receipts_file(), login_fix(std::nullopt)));
  EXPECT_TRUE(node("mission-control/action/mission-control-manual-merge-receipt-recorded-acme-7ccdfd72-login-fix-"
                   "c1bf55ef5a2e57ca"));
  // The work item was stored once, with the content it was first written with.
  EXPECT_EQ(nodes().size(), 3u);
  EXPECT_EQ((*node(item))["mission_control_merge_commit"], "a1b2c3d");
}

TEST_F(RecordProjection, ProjectingTheSameRecordsAgainLeavesTheFilesAsTheyWere) {
  const fs::path root = "/work/My Repo!";
  MissionControlReissueEvent reissue;
  reissue.id = "reissue-fix-packet-w-7-1";
  reissue.kind = "fix_packet";
  reissue.status = "sent";
  reissue.worker_id = "W-7";
  reissue.summary = "Resend";
  reissue.payload = json::object();
  reissue.created_at_ms = -1;
  MissionControlExecutionReceipt exec;
  exec.id = "execution-receipt-executed-email-send-1";
  exec.status = "executed";
  exec.action_kind = "email_send";
  exec.risk_level = "critical";
  exec.approval_id = "Approval #7";
  exec.summary = "Sent";
  exec.evidence = {"e"};
  exec.payload = json::object();
  exec.created_at_ms = kT;
  MissionControlVerificationRunRecord run;
  run.id = "verification-run-failed-1";
  run.command = "pnpm test";
  run.cwd = "/work/My Repo!";
  run.status = "failed";
  run.exit_code = -1;
  run.duration_ms.value = 1500;
  run.stderr_tail = std::string(1500, 'x');
  run.created_at_ms = kT;
  MissionControlWorktreeCleanupReceiptsFile cleanup_file;
  cleanup_file.state_path = ".veskel/mission-control/worktree-cleanup-receipts.json";
  MissionControlWorktreeCleanupReceipt cleanup;
  cleanup.id = "worktree-cleanup-w1-removed-1";
  cleanup.worker_id = "w1";
  cleanup.status = "removed";
  cleanup.path = "/w/w1";
  cleanup.summary = "Removed";
  cleanup.verification_summary = "ok";
  cleanup.payload = json::object();
  cleanup.created_at_ms = kT;
  auto project_all = [&] {
    ASSERT_TRUE(remember_reissue_event_recorded(store, root, ".veskel/mission-control/reissue-events.json", reissue));
    ASSERT_TRUE(remember_execution_receipt_recorded(store, root, ".veskel/mission-control/execution-receipts.json", exec));
    ASSERT_TRUE(remember_verification_command_recorded(store, root, ".veskel/mission-control/verification-runs.json", run));
    ASSERT_TRUE(remember_worktree_cleanup_receipt_recorded(store, root, cleanup_file, cleanup));
  };
  project_all();
  const std::string node_file = slurp(store.node_file_for("mission-control"));
  const std::string edge_file = slurp(store.edge_file_for("mission-control"));
  EXPECT_EQ(nodes().size(), 8u);
  EXPECT_EQ(edges().size(), 5u);  // four "created_from", one "requires_approval"
  project_all();
  EXPECT_EQ(slurp(store.node_file_for("mission-control")), node_file);
  EXPECT_EQ(slurp(store.edge_file_for("mission-control")), edge_file);

  const std::string key = mission_control_repo_key(root);
  EXPECT_TRUE(key.starts_with("my-repo-"));
  // The receipt points at the approval's work item, stored or not.
  const std::string approval_item = "mission-control/work_item/external-approval-" + key + "-approval-7";
  EXPECT_EQ(external_approval_work_item_id_from_id(root, "Approval #7"), approval_item);
  bool linked = false;
  for (const auto& e : edges())
    if (e["kind"] == "requires_approval") {
      linked = true;
      EXPECT_EQ(e["from"], "mission-control/work_item/execution-receipt-" + key + "-execution-receipt-executed-email-send-1");
      EXPECT_EQ(e["to"], approval_item);
      EXPECT_EQ(e["evidence"]["detail"], "Davedaz Udedizo execution receipt links back to a prior external approval");
    }
  EXPECT_TRUE(linked);
  EXPECT_FALSE(store.has("mission-control", approval_item));

  // A few values of these kinds.
  const auto r = node("mission-control/work_item/reissue-" + key + "-reissue-fix-packet-w-7-1");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["created_at"], "1969-12-31T23:59:59Z");
  EXPECT_EQ((*r)["title"], "Davedaz Udedizo reissue: fix_packet");
  const auto v = node("mission-control/work_item/verification-run-" + key + "-verification-run-failed-1");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["domain"], "dev");
  EXPECT_EQ((*v)["mission_control_exit_code"], -1);
  EXPECT_EQ((*v)["evidence"]["duration_ms"], 1500);
  EXPECT_EQ((*v)["body"], "Status: failed\nCommand: pnpm test\nCWD: /work/My Repo!\nExit code: -1\nDuration: 1500ms\n"
                          "Stderr tail: " + std::string(1000, 'x') + "…\n[truncated]");
  const auto c = node("mission-control/work_item/worktree-cleanup-receipt-" + key + "-worktree-cleanup-w1-removed-1");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["body"], "Worker: w1\nStatus: removed\nPath: /w/w1\nSummary: Removed\nVerification: ok");
  EXPECT_EQ((*c)["mission_control_worktree_branch"], nullptr);
}

TEST_F(RecordProjection, AFailingStoreStopsAtTheFirstAppend) {
  const fs::path lock = locked_file::lock_path_for(store.edge_file_for("mission-control"));
  fs::create_directories(lock.parent_path());
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(lock) << locked_file::lock_content(::getpid(), wall, "x");
  auto r = remember_merge_receipt_recorded(store, kAcme, receipts_file(), login_fix("a1b2c3d"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The nodes stay; a later projection adds only the missing edge.
  EXPECT_EQ(nodes().size(), 2u);
  EXPECT_TRUE(edges().empty());
  fs::remove(lock);
  ASSERT_TRUE(remember_merge_receipt_recorded(store, kAcme, receipts_file(), login_fix("a1b2c3d")));
  EXPECT_EQ(nodes().size(), 2u);
  EXPECT_EQ(edges().size(), 1u);
}

// ---- Status and risk tables of the work-item builders -------------------------------------------

struct StatusCase {
  std::string kind, value, status, risk;
};

json build(const StatusCase& c) {
  const std::string sp = ".veskel/mission-control/x.json";
  if (c.kind == "merge_receipt") {
    MissionControlMergeReceipt r;
    r.status = c.value;
    return merge_receipt_work_item_node(kAcme, sp, r);
  }
  if (c.kind == "reissue_event") {
    MissionControlReissueEvent r;
    r.status = c.value;
    return reissue_event_work_item_node(kAcme, sp, r);
  }
  if (c.kind == "learning_status" || c.kind == "learning_kind") {
    MissionControlLearningEvent r;
    (c.kind == "learning_status" ? r.status : r.kind) = c.value;
    return learning_event_work_item_node(kAcme, sp, r);
  }
  if (c.kind == "merge_decision") {
    MissionControlMergeDecision r;
    r.status = c.value;
    return merge_decision_work_item_node(kAcme, sp, r);
  }
  if (c.kind == "finding_status" || c.kind == "finding_severity") {
    MissionControlReviewFinding r;
    (c.kind == "finding_status" ? r.status : r.severity) = c.value;
    return review_finding_work_item_node(kAcme, sp, r);
  }
  if (c.kind == "snapshot_status" || c.kind == "snapshot_kind") {
    MissionControlReviewSnapshot r;
    (c.kind == "snapshot_status" ? r.status : r.kind) = c.value;
    return review_snapshot_work_item_node(kAcme, sp, r);
  }
  if (c.kind == "human_acceptance") {
    MissionControlHumanAcceptance r;
    r.status = c.value;
    return human_acceptance_work_item_node(kAcme, sp, r);
  }
  if (c.kind == "verification_run") {
    MissionControlVerificationRunRecord r;
    r.status = c.value;
    return verification_run_work_item_node(kAcme, sp, r);
  }
  if (c.kind == "execution_status" || c.kind == "execution_risk") {
    MissionControlExecutionReceipt r;
    (c.kind == "execution_status" ? r.status : r.risk_level) = c.value;
    return execution_receipt_work_item_node(kAcme, sp, r);
  }
  if (c.kind == "approval_status" || c.kind == "approval_risk") {
    MissionControlExternalApproval r;
    (c.kind == "approval_status" ? r.status : r.risk_level) = c.value;
    return external_approval_work_item_node(kAcme, sp, r);
  }
  MissionControlWorktreeCleanupReceipt r;
  r.status = c.value;
  return worktree_cleanup_receipt_work_item_node(kAcme, sp, r);
}

TEST(RecordWorkItems, StatusAndRiskOfTheFiveEarlierKinds) {
  const StatusCase cases[] = {
      {"merge_receipt", "merged", "closed", "high"},        {"merge_receipt", "conflict", "needs_user", "high"},
      {"merge_receipt", "aborted", "needs_user", "high"},   {"merge_receipt", "failed", "needs_user", "high"},
      {"merge_receipt", "Merged", "new", "high"},           {"reissue_event", "sent", "in_progress", "medium"},
      {"reissue_event", "acknowledged", "in_progress", "medium"}, {"reissue_event", "superseded", "closed", "medium"},
      {"reissue_event", "", "new", "medium"},               {"learning_status", "open", "in_progress", "low"},
      {"learning_status", "applied", "closed", "low"},      {"learning_status", "superseded", "closed", "low"},
      {"learning_kind", "risk", "new", "medium"},           {"learning_kind", "postmortem", "new", "medium"},
      {"learning_kind", "decision", "new", "low"},          {"learning_kind", "pattern", "new", "low"},
      {"merge_decision", "approved_for_manual_merge", "in_progress", "high"},
      {"merge_decision", "blocked", "needs_user", "high"},  {"merge_decision", "needs_changes", "needs_user", "high"},
      {"finding_status", "open", "needs_user", "low"},      {"finding_status", "acknowledged", "needs_user", "low"},
      {"finding_status", "waived", "closed", "low"},        {"finding_status", "resolved", "closed", "low"},
      {"finding_severity", "P0", "new", "high"},            {"finding_severity", "P1", "new", "high"},
      {"finding_severity", "blocker", "new", "high"},       {"finding_severity", "high", "new", "high"},
      {"finding_severity", "P2", "new", "medium"},          {"finding_severity", "warning", "new", "medium"},
      {"finding_severity", "medium", "new", "medium"},      {"finding_severity", "critical", "new", "low"},
      {"finding_severity", "p1", "new", "low"},             {"finding_severity", "", "new", "low"},
  };
  for (const auto& c : cases) {
    const json node = build(c);
    EXPECT_EQ(node["status"], c.status) << c.kind << " " << c.value;
    EXPECT_EQ(node["risk"], c.risk) << c.kind << " " << c.value;
  }
}

TEST(RecordWorkItems, StatusAndRiskOfTheSixLaterKinds) {
  const StatusCase cases[] = {
      {"snapshot_status", "blocked-and-ready", "needs_user", "medium"},
      {"snapshot_status", "passed-but-failing", "needs_user", "medium"},
      {"snapshot_status", "unsafe", "needs_user", "medium"},
      {"snapshot_status", "ready-for-human-merge", "in_progress", "medium"},
      {"snapshot_status", "Passed", "new", "medium"},
      {"snapshot_status", "accepted", "in_progress", "medium"},
      {"snapshot_kind", "final_gate_snapshot", "new", "high"},
      {"snapshot_kind", "pasted_result_review", "new", "medium"},
      {"human_acceptance", "accepted", "closed", "high"},
      {"human_acceptance", "rejected", "blocked", "high"},
      {"human_acceptance", "needs_changes", "in_progress", "high"},
      {"verification_run", "passed", "closed", "low"},
      {"verification_run", "failed", "needs_user", "medium"},
      {"execution_status", "planned", "in_progress", "low"},
      {"execution_status", "blocked", "needs_user", "low"},
      {"execution_status", "failed", "needs_user", "low"},
      {"execution_status", "executed", "closed", "low"},
      {"execution_status", "cancelled", "closed", "low"},
      {"execution_status", "Executed", "new", "low"},
      {"execution_status", " executed", "new", "low"},
      {"execution_risk", "critical", "new", "high"},
      {"execution_risk", "high", "new", "high"},
      {"execution_risk", "medium", "new", "medium"},
      {"execution_risk", "severe", "new", "low"},
      {"approval_status", "approved", "in_progress", "low"},
      {"approval_status", "needs_changes", "needs_user", "low"},
      {"approval_status", "rejected", "closed", "low"},
      {"approval_status", "cancelled", "closed", "low"},
      {"approval_risk", "critical", "new", "high"},
      {"cleanup", "removed", "closed", "medium"},
      {"cleanup", "kept", "closed", "medium"},
      {"cleanup", "blocked", "needs_user", "medium"},
      {"cleanup", "failed", "needs_user", "medium"},
  };
  for (const auto& c : cases) {
    const json node = build(c);
    EXPECT_EQ(node["status"], c.status) << c.kind << " " << c.value;
    EXPECT_EQ(node["risk"], c.risk) << c.kind << " " << c.value;
    // Every builder's node serialises from `body` to `title`, evidence a single object.
    EXPECT_EQ(node.begin().key(), "body");
    EXPECT_TRUE(node["evidence"].is_object());
  }
}

TEST(RecordWorkItems, IdsOfEveryKindAndTheirFallbacks) {
  const std::string key = mission_control_repo_key(kAcme);
  auto id_of = [](const json& n) { return n["node_id"].get<std::string>(); };
  MissionControlLearningEvent learning;
  learning.id = "...";
  EXPECT_EQ(id_of(learning_event_work_item_node(kAcme, "", learning)), "mission-control/work_item/learning-event-" + key + "-learning");
  MissionControlMergeDecision decision;
  EXPECT_EQ(id_of(merge_decision_work_item_node(kAcme, "", decision)), "mission-control/work_item/merge-decision-" + key + "-decision");
  MissionControlReviewFinding finding;
  finding.id = "F 1";
  EXPECT_EQ(id_of(review_finding_work_item_node(kAcme, "", finding)), "mission-control/work_item/review-finding-" + key + "-f-1");
  MissionControlReviewSnapshot snap;
  snap.id = "!!";
  EXPECT_EQ(id_of(review_snapshot_work_item_node(kAcme, "", snap)), "mission-control/work_item/review-snapshot-" + key + "-snapshot");
  MissionControlHumanAcceptance acc;
  EXPECT_EQ(id_of(human_acceptance_work_item_node(kAcme, "", acc)), "mission-control/work_item/human-acceptance-" + key + "-acceptance");
  MissionControlExternalApproval approval;
  approval.id = "Approval #7";
  EXPECT_EQ(id_of(external_approval_work_item_node(kAcme, "", approval)),
            "mission-control/work_item/external-approval-" + key + "-approval-7");
  // The record's id is kept whole outside the node id.
  MissionControlMergeReceipt receipt;
  receipt.id = std::string(120, 'r');
  const json n = merge_receipt_work_item_node(kAcme, "", receipt);
  EXPECT_EQ(n["source"]["external_id"], receipt.id);
  EXPECT_EQ(n["mission_control_merge_receipt_id"], receipt.id);
  EXPECT_LE(id_of(n).size(), ("mission-control/work_item/merge-receipt-" + key + "-").size() + 96);
}

// ---- Completion runs --------------------------------------------------------------------------------

MissionControlCompletionRun billing_run() {
  MissionControlCompletionRun run;
  run.id = "run-1767225600000-ship-billing";
  run.title = "Ship billing";
  run.outcome = "Billing works";
  run.risk_level = "epic_parallel";
  run.status = "intake";
  run.current_phase = "intent";
  run.required_controls = {"DIRECTIVE", "GATE"};
  run.human_approval_required = true;
  run.worker_packets.resize(3);
  run.worker_packets[0].id = "p1";
  run.worker_packets[0].title = "Setup";
  run.created_at_ms = kT;
  run.updated_at_ms = kT;
  return run;
}

TEST_F(RecordProjection, CompletionRunCreateAndUpdateGiveOneWorkItemAndTwoActions) {
  const std::string sp = ".veskel/mission-control/completion-control.json";
  MissionControlCompletionRun run = billing_run();
  ASSERT_TRUE(remember_completion_run_event(store, kAcme, sp, run, "mission_control_completion_run_created"));
  run.status = "ready_for_review";
  run.current_phase = "review";
  run.next_actions = {"a", "b"};
  run.captain_note = "note";
  run.updated_at_ms = kT + 61000;
  ASSERT_TRUE(remember_completion_run_event(store, kAcme, sp, run, "mission_control_completion_run_updated"));
  // The same event again adds nothing.
  ASSERT_TRUE(remember_completion_run_event(store, kAcme, sp, run, "mission_control_completion_run_updated"));

  const std::string item = "mission-control/work_item/completion-acme-7ccdfd72-run-1767225600000-ship-billing";
  const auto all = nodes();
  ASSERT_EQ(all.size(), 3u);
  const json& w = all[0];
  EXPECT_EQ(w["node_id"], item);
  EXPECT_EQ(w["status"], "new");  // as first written
  EXPECT_EQ(w["risk"], "high");
  EXPECT_EQ(w["worker_packet_count"], 3);
  EXPECT_EQ(w["human_approval_required"], true);
  EXPECT_EQ(w["title"], "Davedaz Udedizo run: Ship billing");
  EXPECT_EQ(w["evidence"]["run_id"], run.id);

  const json& created = all[1];
  const json& updated = all[2];
  const std::string prefix = "mission-control/action/mission-control-completion-run-created-acme-7ccdfd72-"
                             "run-1767225600000-ship-billing-";
  EXPECT_TRUE(created["node_id"].get<std::string>().starts_with(prefix)) << created["node_id"];
  EXPECT_EQ(created["node_id"].get<std::string>().size(), prefix.size() + 16);
  EXPECT_EQ(created["title"], "Davedaz Udedizo run created: Ship billing");
  EXPECT_EQ(created["body"], "Status after: intake\nPhase: intent");
  EXPECT_EQ(updated["title"], "Davedaz Udedizo run updated: Ship billing");
  EXPECT_EQ(updated["work_item_status_after"], "in_progress");
  EXPECT_EQ(updated["created_at"], "2026-01-01T00:01:01Z");
  EXPECT_EQ(updated["body"], "Status after: ready_for_review\nPhase: review\nNext actions: a | b\nCaptain note: note");
  EXPECT_EQ(updated["evidence"]["event"], "mission_control_completion_run_updated");
  EXPECT_FALSE(updated.contains("risk"));

  const auto e = edges();
  ASSERT_EQ(e.size(), 2u);
  for (const auto& edge : e) {
    EXPECT_EQ(edge["to"], item);
    EXPECT_EQ(edge["evidence"]["detail"], "Davedaz Udedizo completion-control event recorded from run WorkItem");
  }
  EXPECT_EQ(e[1]["evidence"]["occurred_at"], "2026-01-01T00:01:01Z");

  // A change of the phase alone, at the same time, is another event.
  run.current_phase = "final";
  EXPECT_NE(completion_run_action_node(kAcme, sp, run, "mission_control_completion_run_updated")["node_id"],
            updated["node_id"]);
  // Risk words and an id of punctuation.
  for (const auto& [risk, expected] : std::initializer_list<std::pair<const char*, const char*>>{
           {"light", "low"}, {"standard", "medium"}, {"high_risk", "high"}, {"epic_parallel", "high"}, {"odd", "medium"}}) {
    run.risk_level = risk;
    EXPECT_EQ(completion_run_work_item_node(kAcme, sp, run)["risk"], expected) << risk;
  }
  run.id = "!!!";
  EXPECT_EQ(completion_run_work_item_node(kAcme, sp, run)["node_id"], "mission-control/work_item/completion-acme-7ccdfd72-run");
  EXPECT_TRUE(completion_run_action_node(kAcme, sp, run, "x")["node_id"].get<std::string>().starts_with(
      "mission-control/action/x-acme-7ccdfd72-run-"));
  EXPECT_EQ(completion_run_action_node(kAcme, sp, run, "x")["title"], "Davedaz Udedizo run event: Ship billing");
}

}  // namespace
}  // namespace record_projection_test
