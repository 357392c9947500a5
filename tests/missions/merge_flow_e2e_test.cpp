// A worker's whole road through the real headless program: two worktrees, a commit, the
// registry marks, a verification run, an approved decision, the merge, the merged mark, the
// removal of its worktree and the state doctor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/git_repo.hpp"
#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace merge_flow_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(MergeFlowEndToEnd, CreateMergeRemoveAndDiagnose) {
  test_support::TempDir work;
  test_support::PlorinProcess plorin{PLORIN_BINARY};
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  auto invoke = [&](const std::string& cmd, const json& args) { return test_support::invoke(plorin, cmd, args, 120); };
  auto ok = [&](const std::string& cmd, const json& args) {
    const json r = invoke(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : json();
  };

  const fs::path base = fs::canonical(work.path()) / "w";
  fs::create_directories(base / "origin.git");
  test_support::GitRepo(base / "origin.git", false).git({"init", "-q", "--bare", "-b", "main"});
  test_support::GitRepo(base, false).git({"clone", "-q", (base / "origin.git").string(), "app"});
  test_support::GitRepo app(base / "app", false);
  app.git({"checkout", "-q", "-B", "main"});
  // The program's own git runs (the merge commit) take the identity from the repository.
  app.git({"config", "user.name", "Captain"});
  app.git({"config", "user.email", "captain@example.invalid"});
  app.commit("init", "src/x.ts");
  app.git({"push", "-q", "-u", "origin", "main"});
  const std::string root = (base / "app").string();
  ok("grant_project_path", {{"startupId", "acme"}, {"requestedPath", base.string()}});

  for (const std::string n : {"1", "2"}) {
    const json request = {{"worker_id", "w" + n},
                          {"branch_name", "parallel/w" + n},
                          {"worktree_path", (base / ("app-w" + n)).string()},
                          {"result_doc_path", "docs/parallel-work/2026-06-17-results/w" + n + "-result.md"}};
    EXPECT_EQ(ok("parallel_mission_worktree_create", {{"repoRoot", root}, {"request", request}})["status"], "created");
  }
  test_support::GitRepo w1(base / "app-w1", false);
  // The worker commits its change and writes its result document, which the worktree keeps
  // out of git: the worktree stays clean for the gates.
  w1.commit("w1 change", "src/w1.ts");
  const auto doc = base / "app-w1" / "docs/parallel-work/2026-06-17-results/w1-result.md";
  std::filesystem::create_directories(doc.parent_path());
  test_support::write_file(doc, "# w1 result\n");
  EXPECT_EQ(w1.git({"status", "--porcelain"}), "");
  for (const json& update : {json{{"status", "reported"}}, json{{"result_doc_received", true}}, json{{"status", "ready"}}})
    ok("parallel_mission_registry_update_worker", {{"repoRoot", root}, {"workerId", "w1"}, {"update", update}});

  const json verified = ok("parallel_mission_verification_command_run",
                           {{"repoRoot", root}, {"request", {{"command", "git diff --check"}, {"cwd", nullptr}}}});
  EXPECT_EQ(verified["status"], "passed") << verified.dump();
  EXPECT_EQ(verified["argv"], json::array({"git", "diff", "--check"}));
  const json refused = invoke("parallel_mission_verification_command_run", {{"repoRoot", root}, {"request", {{"command", "ls"}}}});
  EXPECT_EQ(refused, (json{{"err", "verification command is not in the explicit Davedaz Udedizo allowlist: ls"}}));

  // The decision the Final Gate section records.
  const json decided = ok("parallel_mission_merge_decision_create",
                          {{"repoRoot", root},
                           {"draft",
                            {{"status", "approved_for_manual_merge"},
                             {"final_gate_status", "ready-for-human-merge"},
                             {"summary", "Final Gate ready"},
                             {"payload", json::object()}}}});
  ASSERT_TRUE(decided["created_id"].is_string()) << decided.dump();

  const json missing = invoke("parallel_mission_physical_merge", {{"repoRoot", root}, {"request", {{"worker_id", "w1"}}}});
  ASSERT_TRUE(missing.contains("err"));
  EXPECT_NE(missing["err"].get<std::string>().find("missing field `branch_name`"), std::string::npos) << missing;
  const json merged = ok("parallel_mission_physical_merge",
                         {{"repoRoot", root},
                          {"request", {{"worker_id", "w1"}, {"branch_name", "parallel/w1"}, {"decision_id", decided["created_id"]}}}});
  ASSERT_EQ(merged["status"], "merged") << merged.dump();
  EXPECT_EQ(merged["merge_commit"], app.head());
  EXPECT_EQ(merged["receipts"]["receipts"].size(), 1u);
  ok("parallel_mission_registry_update_worker",
     {{"repoRoot", root}, {"workerId", "w1"}, {"update", {{"status", "merged"}}}});

  const json removed = ok("parallel_mission_worktree_remove",
                          {{"repoRoot", root},
                           {"request", {{"worker_id", "w1"}, {"path", (base / "app-w1").string()}, {"branch", "parallel/w1"}}}});
  ASSERT_EQ(removed["status"], "removed") << removed.dump();
  EXPECT_FALSE(fs::exists(base / "app-w1"));

  const json report = ok("parallel_mission_state_doctor", {{"repoRoot", root}});
  for (const auto& check : report["checks"]) {
    const std::string id = check["id"];
    EXPECT_FALSE(id.ends_with("-w1")) << check.dump();
  }
  EXPECT_TRUE(report["copyable_report"].get<std::string>().starts_with("# Davedaz Udedizo State Doctor"));
  // Every record the flow stored (run, decision, merge and cleanup receipts) has its graph mirror.
  for (const auto& check : report["checks"]) {
    const std::string id = check["id"];
    if (id.starts_with("graphstore-")) EXPECT_EQ(check["status"], "pass") << check.dump();
  }

  const json quiet = ok("parallel_mission_snapshot", {{"repoRoot", root}, {"includeScan", false}, {"includeStateDoctor", false}});
  EXPECT_EQ(quiet["scan"], (json{{"value", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(quiet["merge_receipts"]["value"]["receipts"].size(), 1u);
  EXPECT_EQ(quiet["worktree_cleanup_receipts"]["value"]["receipts"].size(), 1u);
  EXPECT_EQ(quiet["verification_runs"]["value"]["runs"].size(), 1u);
  const json full = ok("parallel_mission_snapshot", {{"repoRoot", root}});
  EXPECT_TRUE(full["scan"]["value"].is_object());
  EXPECT_TRUE(full["state_doctor"]["value"].is_object());
}

}  // namespace
}  // namespace merge_flow_e2e_test
