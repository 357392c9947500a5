// Body texts of the mission graph nodes and the projection of registry workers.
#include "missions/bodies.hpp"

#include <gtest/gtest.h>

#include "missions/projection.hpp"
#include "missions/repo.hpp"
#include "missions/segments.hpp"
#include "support/hashing.hpp"

namespace bodies_test {
namespace {

using namespace parallel_mission;

TEST(BodyTexts, LinesOptionalFieldsListsAndLimits) {
  MissionControlMergeReceipt receipt;
  receipt.status = "merged";
  receipt.summary = "done";
  EXPECT_EQ(merge_receipt_body(receipt), "Status: merged\nSummary: done");
  receipt.decision_id = "";
  EXPECT_EQ(merge_receipt_body(receipt), "Status: merged\nDecision: \nSummary: done");

  MissionControlLearningEvent learning;
  learning.kind = "risk";
  learning.status = "open";
  learning.summary = "s";
  learning.lesson = "l";
  EXPECT_EQ(learning_event_body(learning), "Kind: risk\nStatus: open\nSummary: s\nLesson: l");
  learning.evidence = {"a", "b"};
  learning.follow_up = "f";
  EXPECT_EQ(learning_event_body(learning), "Kind: risk\nStatus: open\nSummary: s\nLesson: l\nFollow-up: f\nEvidence: a | b");

  MissionControlVerificationRunRecord run;
  run.status = "passed";
  run.command = "npm test";
  run.cwd = "/w/app";
  run.duration_ms.value = 1500;
  run.stdout_tail = " \n \n";
  run.stderr_tail = std::string(1500, 'e');
  const std::string body = verification_run_body(run);
  EXPECT_EQ(body, "Status: passed\nCommand: npm test\nCWD: /w/app\nExit code: none\nDuration: 1500ms\nStderr tail: " +
                      std::string(1000, 'e') + "\u2026\n[truncated]");
  run.exit_code = -1;
  run.stderr_tail.clear();
  EXPECT_EQ(verification_run_body(run), "Status: passed\nCommand: npm test\nCWD: /w/app\nExit code: -1\nDuration: 1500ms");

  MissionControlRegistryWorker worker;
  worker.status = "planned";
  EXPECT_EQ(registry_worker_body(worker), "Status: planned\nResult doc received: false");

  MissionControlCompletionRun completion;
  completion.outcome = "o";
  completion.status = "running";
  completion.current_phase = "build";
  completion.risk_level = "light";
  completion.worker_packets = {{"p1", "Setup", "", "", {}, {}, ""}, {"p2", "Tests", "", "", {}, {}, ""}};
  EXPECT_EQ(completion_run_body(completion),
            "Outcome: o\nStatus: running\nPhase: build\nRisk: light\nRequired controls: \nHuman approval required: false\n"
            "Worker packets: p1: Setup, p2: Tests");

  // The cap counts characters (Korean text one each, line feeds included) and never splits one.
  MissionControlReviewSnapshot snap;
  snap.kind = "k";
  snap.status = "s";
  const std::string head = "Kind: k\nStatus: s\nSummary: ";
  snap.summary = std::string(3000 - 27, 'x');
  EXPECT_EQ(review_snapshot_body(snap), head + snap.summary);
  snap.summary += "한";
  const std::string cut = review_snapshot_body(snap);
  EXPECT_EQ(cut, head + std::string(3000 - 27, 'x') + "\u2026\n[truncated]");
  EXPECT_EQ(char_count(cut), 3000u + 13u);
  snap.summary = std::string(3000 - 28, 'x') + "한글";
  EXPECT_EQ(review_snapshot_body(snap), head + std::string(3000 - 28, 'x') + "한\u2026\n[truncated]");
}

TEST(BodyTexts, EveryKindInOrder) {
  MissionControlReissueEvent reissue{"id", "prompt", "sent", "w1", std::nullopt, "sum", "excerpt", nullptr, 0};
  EXPECT_EQ(reissue_event_body(reissue), "Kind: prompt\nStatus: sent\nWorker: w1\nSummary: sum\nPrompt excerpt: excerpt");
  MissionControlMergeDecision decision{"id", "blocked", "pass", "sum", "note", "snap", nullptr, 0};
  EXPECT_EQ(merge_decision_body(decision), "Status: blocked\nFinal Gate: pass\nSnapshot: snap\nSummary: sum\nCaptain note: note");
  MissionControlReviewFinding finding{"id", "ci", "open", std::nullopt, "r1", "P1", "t", "d", {"e"}, nullptr, 0};
  EXPECT_EQ(review_finding_body(finding), "Source: ci\nStatus: open\nSeverity: P1\nRun: r1\nTitle: t\nDetail: d\nEvidence: e");
  MissionControlHumanAcceptance acceptance{"id", "accepted", "run", "r1", std::nullopt, "sum", std::nullopt, {}, nullptr, 0};
  EXPECT_EQ(human_acceptance_body(acceptance), "Status: accepted\nTarget: run\nTarget id: r1\nSummary: sum");
  MissionControlExecutionReceipt exec{"id", "done", "deploy", "prod", "high", "ap", std::nullopt, "sum", "n", {"x", "y"}, nullptr, 0};
  EXPECT_EQ(execution_receipt_body(exec),
            "Status: done\nAction: deploy\nRisk: high\nTarget: prod\nApproval: ap\nSummary: sum\nExecution note: n\nEvidence: x | y");
  MissionControlExternalApproval approval{"id", "approved", "deploy", std::nullopt, "high", "sum", std::nullopt, "undo", {}, nullptr, 0};
  EXPECT_EQ(external_approval_body(approval), "Status: approved\nAction: deploy\nRisk: high\nSummary: sum\nRollback plan: undo");
}

TEST(WorkerProjection, StatusMapsTimesAndIds) {
  const std::pair<const char*, const char*> registry[] = {
      {"planned", "new"}, {"reported", "new"}, {"working", "in_progress"}, {"ready", "in_progress"},
      {"reviewing", "in_progress"}, {"blocked", "needs_user"}, {"merged", "closed"}, {"rejected", "closed"},
      {"Working", "new"}, {"ready ", "new"}};
  for (auto [s, want] : registry) EXPECT_EQ(registry_status_to_work_item_status(s), want) << s;
  const std::pair<const char*, const char*> completion[] = {
      {"running", "in_progress"}, {"final_gate", "in_progress"}, {"ready_for_review", "in_progress"},
      {"final_gate_x", "new"}, {"blocked", "needs_user"}, {"accepted", "closed"}, {"cancelled", "closed"}};
  for (auto [s, want] : completion) EXPECT_EQ(completion_status_to_work_item_status(s), want) << s;

  const std::pair<std::int64_t, const char*> times[] = {
      {0, "1970-01-01T00:00:00Z"}, {999, "1970-01-01T00:00:00Z"}, {1999, "1970-01-01T00:00:01Z"},
      {-1, "1969-12-31T23:59:59Z"}, {1781688605000, "2026-06-17T09:30:05Z"}, {253402300799999, "9999-12-31T23:59:59Z"}};
  for (auto [ms, want] : times) EXPECT_EQ(mission_time_text(ms), want) << ms;
  EXPECT_EQ(mission_time_text(INT64_MIN).size(), 20u);  // the current time stands in

  MissionControlRegistryWorker w;
  w.id = "w-12";
  w.status = "working";
  w.created_at_ms = 0;
  w.updated_at_ms = -1;
  const auto node = registry_worker_node("/tmp/repo", ".veskel/mission-control/registry.json", w);
  EXPECT_EQ(node["node_id"], "mission-control/work_item/registry-worker-repo-8b629fe8-w-12");
  EXPECT_EQ(node["status"], "in_progress");
  EXPECT_EQ(node["mission_control_status"], "working");
  EXPECT_EQ(node["title"], "Davedaz Udedizo worker: W-12");
  EXPECT_EQ(node["created_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(node["evidence"]["occurred_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(node["body"], "Status: working\nResult doc received: false");

  const auto action = registry_worker_action_node_with_kind("/tmp/repo", "r.json", w, "mission_control_worktree_created");
  const std::string id = action["node_id"];
  EXPECT_TRUE(id.starts_with("mission-control/action/mission-control-worktree-created-repo-8b629fe8-w-12-")) << id;
  EXPECT_EQ(id.size(), std::string("mission-control/action/mission-control-worktree-created-repo-8b629fe8-w-12-").size() + 16);
  EXPECT_EQ(action["created_at"], "1969-12-31T23:59:59Z");
  EXPECT_EQ(action["work_item_status_after"], "in_progress");
  EXPECT_EQ(action["title"], "Davedaz Udedizo worker updated: W-12");
  EXPECT_FALSE(action.contains("status"));
  EXPECT_EQ(registry_worker_event_hash(w, "k"),
            hashing::fnv1a64(std::string("k\x1fw-12\x1fworking\x1f-1\x1f")));

  // The captain note is part of the event; absent and empty hash alike.
  auto noted = w;
  noted.captain_note = "";
  EXPECT_EQ(registry_worker_action_node_with_kind("/tmp/repo", "r", noted, "k")["node_id"],
            registry_worker_action_node_with_kind("/tmp/repo", "r", w, "k")["node_id"]);
  noted.captain_note = "x";
  EXPECT_NE(registry_worker_action_node_with_kind("/tmp/repo", "r", noted, "k")["node_id"],
            registry_worker_action_node_with_kind("/tmp/repo", "r", w, "k")["node_id"]);
  EXPECT_TRUE(registry_worker_action_node_with_kind("/tmp/repo", "r", w, "!!!")["node_id"].get<std::string>().starts_with(
      "mission-control/action/registry-worker-update-"));

  // Punctuation-only ids fall back; dispatch-plan ids that share 96 bytes still get two nodes.
  w.id = "***";
  EXPECT_EQ(registry_worker_node("/tmp/repo", "r", w)["node_id"], "mission-control/work_item/registry-worker-repo-8b629fe8-worker");
  w.id = "run-1781688605000-" + std::string(90, 'a') + "-p1";
  auto other = w;
  other.id = "run-1781688605000-" + std::string(90, 'a') + "-p2";
  EXPECT_NE(registry_worker_node("/tmp/repo", "r", w)["node_id"], registry_worker_node("/tmp/repo", "r", other)["node_id"]);
}

}  // namespace
}  // namespace bodies_test
