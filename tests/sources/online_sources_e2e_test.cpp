// The importer, CI diagnosis, billing and online-source commands through the real headless
// program, against in-process stand-ins of GitHub and LemonSqueezy and a stand-in agent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "graph/capture.hpp"
#include "support/eventually.hpp"
#include "support/git_repo.hpp"
#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace online_sources_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class OnlineSourcesEndToEnd : public ::testing::Test {
 protected:
  static json routes() {
    const std::string now = capture::rfc3339_utc(std::chrono::system_clock::now());
    return json::array({
        {{"path", "/search/issues"}, {"times", 1},
         {"json", {{"items", {{{"id", 11}, {"number", 4}, {"title", "Review me"}, {"updated_at", now},
                               {"repository_url", "https://api.github.test/repos/acme/app"},
                               {"pull_request", json::object()}}}}}}},
        {{"path", "/search/issues"}, {"json", {{"items", json::array()}}}},
        {{"path", "/repos/acme/app/actions/runs"},
         {"json", {{"workflow_runs", {{{"id", 555}, {"name", "CI"}, {"head_branch", "main"}, {"updated_at", now},
                                       {"html_url", "https://github.test/acme/app/actions/runs/555"}}}}}}},
        {{"path", "/repos/acme/app/actions/runs/555/jobs"}, {"json", {{"jobs", json::array()}}}},
        {{"path", "/repos/acme/app/issues"},
         {"json", {{{"number", 1}, {"title", "Bug"}, {"user", {{"login", "octo"}}}}}}},
        {{"path", "/v1/subscriptions"},
         {"json", {{"data", {{{"id", "9"}, {"attributes", {{"status", "past_due"}}}}}}}}},
    });
  }

  test_support::TempDir work;
  test_support::StandInServer services{routes()};
  fs::path bin = work.path() / "bin";
  bool stub_written = [this] {
    test_support::write_file(bin / "claude", "#!/bin/sh\nprintf '문제: a\\n해결: b\\n영향: c\\n'\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
    return true;
  }();
  test_support::PlorinProcess plorin{
      PLORIN_BINARY, {},
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string()},
       {"PATH", bin.string() + ":/usr/bin:/bin"},
       {"PLORIN_GITHUB_API_URL", services.url()},
       {"PLORIN_GITHUB_WEB_URL", "https://github.test"},
       {"PLORIN_LEMONSQUEEZY_URL", services.url()},
       {"GITHUB_TOKEN", "ghp_e2e"},
       {"LEMONSQUEEZY_API_KEY", "ls_e2e"}}};

  json invoke(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 60);
  }
  json ok(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke_ok(plorin, cmd, args);
  }
};

TEST_F(OnlineSourcesEndToEnd, EveryCommandAnswers) {
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();

  // A GitHub connection: its pull request and its failed run, and the run's cause prepared.
  EXPECT_EQ(ok("connection_add", {{"kind", "github"}, {"id", "acme/app"}, {"company", "acme"}}), nullptr);
  EXPECT_EQ(ok("sync_now"), (json{{"added", 2}, {"scopes", {"acme"}}}));
  const fs::path graph = plorin.home() / ".local/share/VeskelAI/graph/acme.jsonl";
  const bool prepared = test_support::eventually(
      [&] { return test_support::read_file(graph).find("acme/ci-cause/acme-app-ci-555") != std::string::npos; },
      test_support::kEventualBound, 100ms);
  ASSERT_TRUE(prepared) << test_support::read_file(graph);
  const json diagnosis = ok("github_ci_diagnosis", {{"startupId", "acme"},
                                                    {"runUrl", "https://github.test/acme/app/actions/runs/555"},
                                                    {"workflow", "CI"}});
  EXPECT_EQ(diagnosis["cached"], true);
  EXPECT_EQ(diagnosis["summary"], "문제: a\n해결: b\n영향: c");
  EXPECT_EQ(invoke("github_ci_diagnosis", {{"startupId", "acme"}, {"runUrl", "x"}, {"workflow", "CI"}}),
            (json{{"err", "run URL을 해석하지 못했어요"}}));

  // Importers.
  const json issues = ok("import_github", {{"owner", "acme"}, {"repo", "app"}, {"limit", nullptr}});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["author"], "octo");
  EXPECT_EQ(services.requests_to("/repos/acme/app/issues").at(0).query().at("per_page"), "50");

  test_support::GitRepo repo(work.path() / "repo");
  repo.commit("first | commit");
  const json commits = ok("import_git_log", {{"path", repo.dir().string()}, {"limit", 5}});
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["subject"], "first | commit");

  test_support::write_file(work.path() / "notes" / "a.md", "# A");
  const json scan = ok("import_scan_path", {{"path", (work.path() / "notes").string()}});
  EXPECT_EQ(scan["files"].size(), 1u);
  EXPECT_EQ(scan["total_bytes"], 3);
  EXPECT_EQ(invoke("import_scan_path", {{"path", "/nonexistent/x"}}), (json{{"err", "path does not exist: /nonexistent/x"}}));

  const json proposal = {{"proposalId", "abc"}, {"title", "Seeded"}, {"proposedNodeType", "decision"},
                         {"provenance", "inferred"}, {"createdAt", "2026-01-01T00:00:00Z"}, {"sourceItemIds", {"gh-1"}}};
  json broken = proposal;
  broken.erase("title");
  EXPECT_EQ(invoke("import_apply_proposals", {{"startupId", "acme"}, {"proposals", {proposal, broken}}}),
            (json{{"err", "invalid args `proposals` for command `import_apply_proposals`: missing field `title`"}}));
  EXPECT_EQ(test_support::read_file(graph).find("acme/import/b885c8b"), std::string::npos) << "nothing written";
  EXPECT_EQ(ok("import_apply_proposals", {{"startupId", "acme"}, {"proposals", {proposal, proposal}}}), 2);
  EXPECT_NE(test_support::read_file(graph).find("acme/import/b885c8b"), std::string::npos);
  EXPECT_EQ(invoke("import_apply_proposals", {{"startupId", " "}, {"proposals", json::array()}}),
            (json{{"err", "startup_id required (scope guard)"}}));

  // Billing.
  const json rows = ok("billing_sync", {{"limit", 250}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["isDunning"], true);
  EXPECT_EQ(services.requests_to("/v1/subscriptions").at(0).target, "/v1/subscriptions?page[size]=100");
}

}  // namespace
}  // namespace online_sources_e2e_test
