// The graph commands through the real headless program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/env_support.hpp"
#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace graph_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class GraphEndToEnd : public ::testing::Test {
 protected:
  test_support::TempDir work;
  test_support::PlorinProcess plorin{PLORIN_BINARY};

  json invoke(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 60);
  }
  void git(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo.string(), "-c", "user.name=T",
                                  "-c", "user.email=t@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = env_support::run(env_support::child_spec(argv),
                              env_support::RunOptions{.stdin_data = std::nullopt, .timeout = 30s});
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error());
  }
};

TEST_F(GraphEndToEnd, EveryGraphCommandAnswersThroughTheShell) {
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  const fs::path repo = work.path() / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  for (const char* subject : {"Add billing retry", "Fix deploy script"}) {
    test_support::write_file(repo / (std::string(subject) + ".txt"), subject);
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", subject});
  }

  EXPECT_EQ(invoke("capture_now"), (json{{"ok", nullptr}})) << "nothing granted yet";
  EXPECT_EQ(invoke("graph_list"), (json{{"ok", json::array()}}));
  ASSERT_TRUE(invoke("grant_project_path", {{"startupId", "acme"}, {"requestedPath", repo.string()}})
                  .contains("ok"));
  EXPECT_EQ(invoke("capture_now"), (json{{"ok", nullptr}}));

  const auto nodes = invoke("graph_list")["ok"];
  ASSERT_EQ(nodes.size(), 2u) << nodes.dump();
  EXPECT_EQ(nodes[0]["title"], "Fix deploy script");
  const std::string newer = nodes[0]["node_id"], older = nodes[1]["node_id"];

  json edge = {{"schema_version", 1},       {"edge_id", newer + "__relates_to__" + older},
               {"from", newer},              {"to", older},
               {"kind", "relates_to"},       {"provenance", "inferred"}};
  EXPECT_EQ(invoke("memory_add_edge", {{"startupId", "acme"}, {"edge", edge}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("memory_add_edge", {{"startupId", "acme"}, {"edge", edge}}), (json{{"ok", nullptr}}));
  auto bad = edge;
  bad["kind"] = "Nope";
  EXPECT_EQ(invoke("memory_add_edge", {{"startupId", "acme"}, {"edge", bad}}),
            (json{{"err", "bad edge kind: Nope"}}));
  const auto edges = invoke("graph_edges");
  EXPECT_EQ(edges["ok"].size(), 1u) << edges.dump();
  EXPECT_EQ(invoke("memory_edges"), edges);

  const auto report = invoke("memory_integrity_report")["ok"];
  EXPECT_EQ(report["status"], "pass") << report.dump();
  EXPECT_EQ(report["file_count"], 2);
  EXPECT_EQ(report["valid_node_count"], 2);
  EXPECT_EQ(report["projection"]["status"], "pass");

  const auto cloud = invoke("graph_cloud_sync_preview", {{"startupId", "acme"}, {"limit", 1}})["ok"];
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0]["domain"], nullptr);
  const auto support = invoke("graph_support_export_preview")["ok"];
  EXPECT_EQ(support["counts"], (json{{"nodes", 2}, {"edges", 1}}));
  EXPECT_EQ(support["boundary"], "support_export_log_copy");

  const auto found = invoke("graph_query", {{"text", "deploy"}, {"nodeTypes", {"change"}}})["ok"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["node_id"], newer);
  EXPECT_EQ(invoke("graph_query", {{"limit", -1}})["err"],
            "invalid args `limit` for command `graph_query`: invalid type: integer `-1`, expected u64");
}

}  // namespace
}  // namespace graph_e2e_test
