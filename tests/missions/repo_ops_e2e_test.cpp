// Worktree creation, the scan and the registry commands through the real headless program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/git_repo.hpp"
#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace repo_ops_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RepoOpsEndToEnd : public ::testing::Test {
 protected:
  test_support::TempDir work;
  test_support::PlorinProcess plorin{PLORIN_BINARY};

  json invoke(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 120);
  }
};

TEST_F(RepoOpsEndToEnd, CreatesTwoWorktreesAndScansThemUnderTheirRegistryIds) {
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const fs::path base = fs::canonical(work.path()) / "w";
  fs::create_directories(base / "origin.git");
  test_support::GitRepo(base / "origin.git", false).git({"init", "-q", "--bare", "-b", "main"});
  test_support::GitRepo(base, false).git({"clone", "-q", (base / "origin.git").string(), "app"});
  test_support::GitRepo app(base / "app", false);
  app.git({"checkout", "-q", "-B", "main"});
  app.commit("init", "src/x.ts");
  app.git({"push", "-q", "-u", "origin", "main"});
  const std::string root = (base / "app").string();

  auto refused = invoke("parallel_mission_scan", {{"repoRoot", root}});
  EXPECT_EQ(refused, (json{{"err", root + " is not inside a granted project folder"}}));
  ASSERT_TRUE(invoke("grant_project_path", {{"startupId", "acme"}, {"requestedPath", base.string()}}).contains("ok"));

  for (const std::string n : {"1", "2"}) {
    const json request = {{"worker_id", "ship-it-w" + n},
                          {"branch_name", "parallel/ship-it-w" + n + "-task"},
                          {"worktree_path", (base / ("app-w" + n)).string()},
                          {"result_doc_path", "docs/w" + n + "-result.md"}};
    const auto created = invoke("parallel_mission_worktree_create", {{"repoRoot", root}, {"request", request}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    EXPECT_EQ(created["ok"]["status"], "created") << created.dump();
  }
  const auto missing = invoke("parallel_mission_worktree_create", {{"repoRoot", root}, {"request", {{"worker_id", "x"}}}});
  ASSERT_TRUE(missing.contains("err"));
  EXPECT_NE(missing["err"].get<std::string>().find("missing field `branch_name`"), std::string::npos) << missing;

  test_support::GitRepo(base / "app-w1", false).commit("w1", "src/x.ts");
  test_support::GitRepo(base / "app-w2", false).commit("w2", "src/x.ts");

  const auto scan = invoke("parallel_mission_scan", {{"repoRoot", root}});
  ASSERT_TRUE(scan.contains("ok")) << scan.dump();
  const auto& s = scan["ok"];
  std::vector<std::string> ids;
  for (const auto& w : s["worktrees"]) ids.push_back(w["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"ship-it-w1", "ship-it-w2", "main"}));
  EXPECT_EQ(s["main"]["dirty"], false);
  ASSERT_EQ(s["collisions"].size(), 1u);
  EXPECT_EQ(s["collisions"][0]["workers"], json::array({"ship-it-w1", "ship-it-w2"}));

  const auto updated = invoke("parallel_mission_registry_update_worker",
                              {{"repoRoot", root}, {"workerId", "ship-it-w1"}, {"update", {{"status", "working"}}}});
  ASSERT_TRUE(updated.contains("ok")) << updated.dump();
  EXPECT_EQ(updated["ok"]["workers"][0]["status"], "working");
  const auto bad = invoke("parallel_mission_registry_update_worker",
                          {{"repoRoot", root}, {"workerId", "ship-it-w1"}, {"update", {{"status", "merged"}}}});
  EXPECT_EQ(bad, (json{{"err", "cannot transition worker ship-it-w1 from working to merged"}}));

  const auto refreshed = invoke("parallel_mission_registry_refresh_from_scan", {{"repoRoot", root}});
  ASSERT_TRUE(refreshed.contains("ok")) << refreshed.dump();
  EXPECT_EQ(refreshed["ok"]["workers"].size(), 2u);
  const auto read = invoke("parallel_mission_registry_read", {{"repoRoot", root}});
  ASSERT_TRUE(read.contains("ok"));
  EXPECT_EQ(read["ok"], refreshed["ok"]);
  const auto graph = invoke("graph_list");
  ASSERT_TRUE(graph.contains("ok"));
  std::size_t mission_nodes = 0;
  for (const auto& n : graph["ok"]) mission_nodes += n["startup_id"] == "mission-control";
  EXPECT_EQ(mission_nodes, 5u);  // two workers, two creations, one update
}

}  // namespace
}  // namespace repo_ops_e2e_test
