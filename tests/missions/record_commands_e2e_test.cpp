// The record create and update commands through the real headless program: arguments, answers,
// the files they leave, the graph mirror and the change events.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/env_support.hpp"
#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace record_commands_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class RecordCommandsEndToEnd : public ::testing::Test {
 protected:
  test_support::TempDir work;
  test_support::PlorinProcess plorin{PLORIN_BINARY};
  std::vector<json> changes;  // "mission-control:changed" payloads, under the reader's lock
  std::unique_ptr<test_support::EventReader> events;
  fs::path repo;

  void SetUp() override {
    ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
    repo = fs::canonical(work.path()) / "repo";
    fs::create_directories(repo);
    auto init = env_support::run(env_support::child_spec({"git", "-C", repo.string(), "init", "-q"}),
                                 {.stdin_data = std::nullopt, .timeout = 30s});
    ASSERT_TRUE(init && init->success());
    ASSERT_TRUE(invoke("grant_project_path", {{"startupId", "acme"}, {"requestedPath", repo.string()}}).contains("ok"));
    events = std::make_unique<test_support::EventReader>(
        plorin.port(), plorin.token(), [this](std::string_view name, std::string_view data) {
          if (name == "mission-control:changed") changes.push_back(json::parse(data));
        });
    ASSERT_TRUE(events->connected());
  }

  json invoke(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 60);
  }
  json ok(const std::string& cmd, const json& args) {
    const json r = invoke(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  }
  // Waits for the n-th change event and returns it.
  json change(std::size_t n) {
    EXPECT_TRUE(events->wait(10s, [&] { return changes.size() > n; })) << "event " << n;
    return events->locked([&] { return changes.size() > n ? changes[n] : json(); });
  }
};

TEST_F(RecordCommandsEndToEnd, CreateUpdateAndReadBack) {
  // A completion run.
  const json created = ok("parallel_mission_completion_run_create",
                          {{"repoRoot", repo.string()},
                           {"draft", {{"title", "Ship billing"}, {"outcome", "Billing works"}, {"risk_level", "light"},
                                      {"unknown", 1}}}});
  const std::string run_id = created["created_id"];
  EXPECT_TRUE(run_id.starts_with("run-")) << run_id;
  EXPECT_TRUE(run_id.ends_with("-ship-billing")) << run_id;
  ASSERT_EQ(created["runs"].size(), 1u);
  EXPECT_EQ(created["runs"][0]["id"], run_id);
  EXPECT_EQ(created["runs"][0]["required_controls"], (json{"DIRECTIVE", "GATE"}));
  EXPECT_EQ(created["state_path"], ".veskel/mission-control/completion-control.json");
  EXPECT_EQ(change(0)["kind"], "completion_run_create");
  EXPECT_EQ(change(0)["id"], run_id);
  EXPECT_EQ(change(0)["repo_root"], repo.string());

  // Its update.
  const json updated = ok("parallel_mission_completion_run_update",
                          {{"repoRoot", repo.string()}, {"runId", run_id},
                           {"update", {{"status", "running"}, {"next_actions", {"merge W01"}}}}});
  EXPECT_EQ(updated["created_id"], run_id);
  EXPECT_EQ(updated["runs"][0]["status"], "running");
  EXPECT_EQ(updated["runs"][0]["next_actions"], (json{"merge W01"}));
  EXPECT_EQ(change(1)["kind"], "completion_run_update");
  EXPECT_EQ(change(1)["id"], run_id);

  // A reissue event and a merge decision.
  const json reissue = ok("parallel_mission_reissue_event_create",
                          {{"repoRoot", repo.string()},
                           {"draft", {{"kind", "result_request"}, {"worker_id", "W01"}, {"run_id", run_id},
                                      {"summary", "Asked W01 for its result"}, {"payload", {{"workers", {"W01"}}}}}}});
  const std::string reissue_id = reissue["created_id"];
  EXPECT_TRUE(reissue_id.starts_with("reissue-result-request-w01-")) << reissue_id;
  EXPECT_EQ(change(2)["kind"], "reissue_event_create");
  EXPECT_EQ(change(2)["id"], reissue_id);
  const json decision = ok("parallel_mission_merge_decision_create",
                           {{"repoRoot", repo.string()},
                            {"draft", {{"status", "approved_for_manual_merge"},
                                       {"final_gate_status", "ready-for-human-merge"},
                                       {"summary", "Ready"}, {"payload", json::object()}}}});
  const std::string decision_id = decision["created_id"];
  EXPECT_TRUE(decision_id.starts_with("merge-approved-for-manual-merge-")) << decision_id;
  EXPECT_EQ(change(3)["kind"], "merge_decision_create");
  EXPECT_EQ(change(3)["id"], decision_id);

  // Read back: the files hold exactly what the answers showed, without the extra member.
  const json runs = ok("parallel_mission_completion_runs_read", {{"repoRoot", repo.string()}});
  json expected_runs = updated;
  expected_runs.erase("created_id");
  EXPECT_EQ(runs, expected_runs);
  const json events_read = ok("parallel_mission_reissue_events_read", {{"repoRoot", repo.string()}});
  ASSERT_EQ(events_read["events"].size(), 1u);
  EXPECT_EQ(events_read["events"][0]["id"], reissue_id);
  EXPECT_EQ(events_read["events"][0]["status"], "sent");
  EXPECT_EQ(events_read["events"][0]["run_id"], run_id);
  const json decisions = ok("parallel_mission_merge_decisions_read", {{"repoRoot", repo.string()}});
  ASSERT_EQ(decisions["decisions"].size(), 1u);
  EXPECT_EQ(decisions["decisions"][0]["id"], decision_id);

  // The mirror: one work item per record, an action per event.
  const json nodes = ok("graph_list", json::object());
  ASSERT_TRUE(nodes.is_array()) << nodes.dump().substr(0, 300);
  std::size_t work_items = 0, actions = 0;
  for (const auto& n : nodes) {
    if (n["startup_id"] != "mission-control") continue;
    (n["node_type"] == "work_item" ? work_items : actions)++;
  }
  EXPECT_EQ(work_items, 3u);
  EXPECT_EQ(actions, 4u);
  const json edges = ok("graph_edges", json::object());
  ASSERT_TRUE(edges.is_array());
  EXPECT_EQ(edges.size(), 4u);
}

TEST_F(RecordCommandsEndToEnd, EveryOtherKindThroughItsCommand) {
  const json evidence = {"checked by hand"};
  struct Kind {
    std::string name, read, array;
    json draft;
    std::string id_prefix;
  };
  const Kind kinds[] = {
      {"merge_receipt", "merge_receipts", "receipts",
       {{"status", "merged"}, {"merge_commit", "ABC1234"}, {"summary", "Merged"}, {"payload", json::object()}},
       "merge-receipt-merged-"},
      {"review_snapshot", "review_snapshots", "snapshots",
       {{"kind", "pasted_result_review"}, {"worker_id", "W01"}, {"status", "ready"}, {"summary", "Pasted"},
        {"payload", {{"text", "result"}}}},
       "snap-pasted-result-review-w01-"},
      {"review_finding", "review_findings", "findings",
       {{"source", "result_doc"}, {"severity", "P1"}, {"title", "Missing test"}, {"detail", "No test for refunds"},
        {"evidence", evidence}, {"payload", json::object()}},
       "review-finding-result-doc-all-"},
      {"learning_event", "learning_events", "events",
       {{"kind", "postmortem"}, {"summary", "Slow merges"}, {"lesson", "Merge smaller"}, {"evidence", evidence},
        {"payload", json::object()}},
       "learning-postmortem-"},
      {"external_approval", "external_approvals", "approvals",
       {{"status", "approved"}, {"action_kind", "deploy_release"}, {"risk_level", "high"}, {"summary", "Release"},
        {"rollback_plan", "Roll back the tag"}, {"evidence", evidence}, {"payload", json::object()}},
       "external-approval-approved-deploy-release-"},
      {"execution_receipt", "execution_receipts", "receipts",
       {{"status", "planned"}, {"action_kind", "deploy_release"}, {"risk_level", "high"}, {"summary", "Planned"},
        {"evidence", evidence}, {"payload", json::object()}},
       "execution-receipt-planned-deploy-release-"},
      {"human_acceptance", "human_acceptances", "acceptances",
       {{"status", "accepted"}, {"target_kind", "mission_control_epic"}, {"summary", "Done"}, {"evidence", evidence},
        {"payload", json::object()}},
       "acceptance-accepted-mission-control-epic-"},
      {"worktree_cleanup_receipt", "worktree_cleanup_receipts", "receipts",
       {{"worker_id", "W01"}, {"status", "kept"}, {"path", (repo / "w01").string()}, {"summary", "Kept for review"},
        {"payload", json::object()}},
       "worktree-cleanup-w01-kept-"},
  };
  std::size_t n = 0;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const json answer = ok("parallel_mission_" + k.name + "_create", {{"repoRoot", repo.string()}, {"draft", k.draft}});
    const std::string id = answer.value("created_id", "");
    EXPECT_TRUE(id.starts_with(k.id_prefix)) << id;
    ASSERT_EQ(answer[k.array].size(), 1u);
    EXPECT_EQ(answer[k.array][0]["id"], id);
    const json event = change(n++);
    EXPECT_EQ(event["kind"], k.name + "_create");
    EXPECT_EQ(event["id"], id);
    const json read = ok("parallel_mission_" + k.read + "_read", {{"repoRoot", repo.string()}});
    EXPECT_EQ(read[k.array][0]["id"], id);
  }
  // The receipt's mirror and the others': a work item and an action each.
  std::size_t mirrored = 0;
  for (const auto& node : ok("graph_list", json::object()))
    if (node["startup_id"] == "mission-control") ++mirrored;
  EXPECT_EQ(mirrored, 2 * std::size(kinds));
}

TEST_F(RecordCommandsEndToEnd, RefusalsReachThePageUnchangedAndWriteNothing) {
  // The decoder's refusal, with the argument reader's prefix.
  const json missing = invoke("parallel_mission_merge_receipt_create",
                              {{"repoRoot", repo.string()}, {"draft", {{"status", "merged"}, {"summary", "S"}}}});
  ASSERT_TRUE(missing.contains("err")) << missing.dump();
  EXPECT_NE(missing["err"].get<std::string>().find("missing field `payload`"), std::string::npos) << missing.dump();
  EXPECT_NE(missing["err"].get<std::string>().find("draft"), std::string::npos) << missing.dump();
  // The command's own refusals.
  EXPECT_EQ(invoke("parallel_mission_merge_receipt_create",
                   {{"repoRoot", repo.string()},
                    {"draft", {{"status", "merged"}, {"summary", "S"}, {"payload", json::object()}}}}),
            (json{{"err", "merged receipt requires a merge commit hash"}}));
  EXPECT_EQ(invoke("parallel_mission_reissue_event_create",
                   {{"repoRoot", repo.string()},
                    {"draft", {{"kind", "fix_packet"}, {"status", "done"}, {"summary", "S"}, {"payload", json::object()}}}}),
            (json{{"err", "unknown Davedaz Udedizo reissue event status: done"}}));
  EXPECT_EQ(invoke("parallel_mission_completion_run_update",
                   {{"repoRoot", repo.string()}, {"runId", "run-1"}, {"update", json::object()}}),
            (json{{"err", "completion-control run run-1 is not tracked"}}));
  const json no_run_id = invoke("parallel_mission_completion_run_update", {{"repoRoot", repo.string()}, {"update", json::object()}});
  ASSERT_TRUE(no_run_id.contains("err"));
  EXPECT_NE(no_run_id["err"].get<std::string>().find("runId"), std::string::npos) << no_run_id.dump();
  // No verification run create exists.
  const json unknown = invoke("parallel_mission_verification_run_create", {{"repoRoot", repo.string()}});
  EXPECT_TRUE(unknown.contains("err")) << unknown.dump();

  EXPECT_FALSE(fs::exists(repo / ".veskel/mission-control/merge-receipts.json"));
  EXPECT_FALSE(fs::exists(repo / ".veskel/mission-control/reissue-events.json"));
  EXPECT_FALSE(fs::exists(repo / ".veskel/mission-control/completion-control.json"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events->locked([&] { return changes.empty(); }));
}

}  // namespace
}  // namespace record_commands_e2e_test
