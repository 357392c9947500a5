// The record read commands through the real headless program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/env_support.hpp"
#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace mission_records_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class MissionRecordsEndToEnd : public ::testing::Test {
 protected:
  test_support::TempDir work;
  test_support::PlorinProcess plorin{PLORIN_BINARY};

  json invoke(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 60);
  }
};

TEST_F(MissionRecordsEndToEnd, ReadsFreshAndBrokenState) {
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const fs::path repo = fs::canonical(work.path()) / "repo";
  fs::create_directories(repo / "sub");
  auto init = env_support::run(env_support::child_spec({"git", "-C", repo.string(), "init", "-q"}), {.stdin_data = std::nullopt, .timeout = 30s});
  ASSERT_TRUE(init && init->success());

  // Not granted yet.
  EXPECT_EQ(invoke("parallel_mission_merge_receipts_read", {{"repoRoot", repo.string()}}),
            (json{{"err", repo.string() + " is not inside a granted project folder"}}));
  ASSERT_TRUE(invoke("grant_project_path", {{"startupId", "acme"}, {"requestedPath", repo.string()}}).contains("ok"));

  const std::pair<const char*, const char*> kinds[] = {
      {"completion_runs", "completion-control.json"},  {"review_snapshots", "review-snapshots.json"},
      {"merge_decisions", "merge-decisions.json"},     {"merge_receipts", "merge-receipts.json"},
      {"worktree_cleanup_receipts", "worktree-cleanup-receipts.json"},
      {"reissue_events", "reissue-events.json"},       {"review_findings", "review-findings.json"},
      {"external_approvals", "external-approvals.json"}, {"execution_receipts", "execution-receipts.json"},
      {"verification_runs", "verification-runs.json"}, {"learning_events", "learning-events.json"},
      {"human_acceptances", "human-acceptance.json"},
  };
  for (const auto& [kind, file] : kinds) {
    const auto reply = invoke(std::string("parallel_mission_") + kind + "_read", {{"repoRoot", (repo / "sub").string()}});
    ASSERT_TRUE(reply.contains("ok")) << kind << ": " << reply.dump();
    const auto& env = reply["ok"];
    EXPECT_EQ(env["schema_version"], 1) << kind;
    EXPECT_EQ(env["repo_root"], repo.string()) << kind;
    EXPECT_EQ(env["state_path"], std::string(".veskel/mission-control/") + file) << kind;
    EXPECT_EQ(env.size(), 5u) << env.dump();
    EXPECT_TRUE(env["updated_at_ms"].is_number_integer());
  }
  EXPECT_FALSE(fs::exists(repo / ".veskel")) << "reading creates nothing";

  // A hand-broken file, then a hand-written one.
  fs::create_directories(repo / ".veskel/mission-control");
  const fs::path receipts = repo / ".veskel/mission-control/merge-receipts.json";
  test_support::write_file(receipts, "{\n  \"schema_version\": 1,\n  \"receipts\": [\n    {\"id\": 5}\n  ]\n}\n");
  EXPECT_EQ(invoke("parallel_mission_merge_receipts_read", {{"repoRoot", repo.string()}}),
            (json{{"err", "Davedaz Udedizo merge receipts are not valid JSON at " + receipts.string() +
                              ": invalid type: integer `5`, expected a string at line 4 column 12"}}));
  test_support::write_file(
      receipts,
      R"({"schema_version":1,"repo_root":"/old","state_path":"x","receipts":[)"
      R"({"id":"a","status":"merged","merge_commit":"abc1234","summary":"s","payload":{"k":[1]},"created_at_ms":1},)"
      R"({"id":"b","status":"conflict","summary":"s","payload":null,"created_at_ms":2}],"updated_at_ms":3})");
  const auto ok = invoke("parallel_mission_merge_receipts_read", {{"repoRoot", repo.string()}})["ok"];
  ASSERT_EQ(ok["receipts"].size(), 2u) << ok.dump();
  EXPECT_EQ(ok["receipts"][0]["id"], "b");
  EXPECT_EQ(ok["receipts"][0]["note"], nullptr);
  EXPECT_EQ(ok["receipts"][1]["payload"], (json{{"k", {1}}}));
  EXPECT_EQ(ok["repo_root"], repo.string());
  EXPECT_EQ(ok["updated_at_ms"], 3);

  // Wrong argument type, and a folder outside any repository.
  const auto bad = invoke("parallel_mission_merge_receipts_read", {{"repoRoot", 5}});
  ASSERT_TRUE(bad.contains("err"));
  EXPECT_NE(bad["err"].get<std::string>().find("invalid type: integer `5`, expected a string"), std::string::npos);
  const fs::path plain = fs::canonical(work.path()) / "plain";
  fs::create_directories(plain);
  ASSERT_TRUE(invoke("grant_project_path", {{"startupId", "other"}, {"requestedPath", plain.string()}}).contains("ok"));
  const auto outside = invoke("parallel_mission_learning_events_read", {{"repoRoot", plain.string()}});
  ASSERT_TRUE(outside.contains("err"));
  EXPECT_TRUE(outside["err"].get<std::string>().starts_with("git rev-parse --show-toplevel failed in " + plain.string()));
}

}  // namespace
}  // namespace mission_records_e2e_test
