// The work-item commands through the real headless program: what the terminal pane's fix card
// does, a test run, closing, the timeline, and every other row once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace work_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class WorkEndToEnd : public ::testing::Test {
 protected:
  test_support::TempDir project_root;
  fs::path project = fs::canonical(project_root.path());
  test_support::PlorinProcess plorin{PLORIN_BINARY};

  json invoke(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 90);
  }
  json ok(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke_ok(plorin, cmd, args);
  }
};

TEST_F(WorkEndToEnd, FixCardRunCloseAndTimeline) {
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  test_support::write_file(plorin.home() / ".local/bin/npm", "#!/bin/sh\necho \"tests ran in $PWD\"\n");
  fs::permissions(plorin.home() / ".local/bin/npm", fs::perms::owner_all);
  ASSERT_TRUE(invoke("grant_project_path", {{"startupId", "acme"}, {"requestedPath", project.string()}})
                  .contains("ok"));

  // What the fix card of a terminal pane sends.
  const json item = ok("workitem_create", {{"startupId", "acme"},
                                           {"title", "Fix terminal error: npm ERR! missing script"},
                                           {"body", "From pane p1"},
                                           {"domain", "code"},
                                           {"sourceKind", "terminal_error"},
                                           {"risk", "medium"}});
  const std::string id = item["node_id"];
  EXPECT_TRUE(id.starts_with("acme/work_item/manual-")) << id;
  EXPECT_TRUE(id.ends_with("-fix-terminal-error-npm-err-missing-script")) << id;
  EXPECT_EQ(item["source"], (json{{"kind", "terminal_error"}}));
  const json evidence = ok("workitem_attach_evidence", {{"startupId", "acme"},
                                                        {"workItemId", id},
                                                        {"title", "Terminal evidence: npm ERR!"},
                                                        {"body", "npm ERR! missing script: test"},
                                                        {"uri", ""},
                                                        {"evidenceKind", "terminal_error"}});
  EXPECT_EQ(evidence["artifact"]["evidence_kind"], "terminal_error");
  EXPECT_EQ(evidence["artifact"]["domain"], "code");
  EXPECT_EQ(evidence["status_after"], "context_ready");

  const json run = ok("workitem_execute_action", {{"startupId", "acme"},
                                                  {"workItemId", id},
                                                  {"actionKind", "run_tests"},
                                                  {"title", "Run tests"},
                                                  {"command", "npm test"},
                                                  {"cwd", nullptr}});
  EXPECT_EQ(run["exit_code"], 0);
  EXPECT_EQ(run["stdout"], "tests ran in " + project.string() + "\n");
  EXPECT_EQ(invoke("workitem_execute_action", {{"startupId", "acme"},
                                               {"workItemId", id},
                                               {"actionKind", "run_tests"},
                                               {"title", "Run"},
                                               {"command", "node -e 1"}}),
            (json{{"err", "command form is not allowed for action executor v0: node runs only --test "
                          "or a script of the project"}}));

  // In the same second as the run: the record appended later decides the status.
  const json closed = ok("workitem_close", {{"startupId", "acme"}, {"workItemId", id}, {"note", "done"}});
  EXPECT_EQ(closed["status_after"], "closed");

  const json timeline = ok("workitem_timeline", {{"startupId", "acme"}, {"workItemId", id}});
  EXPECT_EQ(timeline["status"], "closed");
  std::multiset<std::string> kinds;
  for (const auto& a : timeline["activity"])
    kinds.insert(a["node_type"].get<std::string>() + ":" +
                 (a["action_kind"].is_string() ? a["action_kind"].get<std::string>()
                                               : a["artifact_type"].get<std::string>()));
  EXPECT_EQ(kinds, (std::multiset<std::string>{"action:mark_done", "action:run_tests",
                                               "artifact:command_output", "artifact:input_evidence"}));
  EXPECT_EQ(invoke("workitem_timeline", {{"startupId", "beta"}, {"workItemId", id}}),
            (json{{"err", "work item not found"}}));
}

TEST_F(WorkEndToEnd, EveryOtherRowAnswers) {
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  EXPECT_EQ(invoke("workitem_opened", {{"startupId", "acme"}}), (json{{"ok", nullptr}}));
  const json missing = invoke("workitem_create", {{"startupId", "acme"}});
  ASSERT_TRUE(missing.contains("err")) << missing.dump();
  EXPECT_NE(missing["err"].get<std::string>().find("title"), std::string::npos);
  EXPECT_EQ(invoke("workitem_create", {{"startupId", "acme"}, {"title", "  "}}),
            (json{{"err", "title required"}}));
  const json item = ok("workitem_create", {{"startupId", "acme"}, {"title", "Billing retry"}, {"risk", nullptr}});
  EXPECT_EQ(item["risk"], "medium");
  const std::string id = item["node_id"];

  const json stages_error = invoke("workitem_remember_action", {{"startupId", "acme"},
                                                                {"workItemId", id},
                                                                {"actionKind", "agent_result"},
                                                                {"title", "Pulled"},
                                                                {"runnerBridgeBlockedStages", {"a", 1}}});
  EXPECT_TRUE(stages_error.contains("err")) << stages_error.dump();
  const json remembered = ok("workitem_remember_action", {{"startupId", "acme"},
                                                          {"workItemId", id},
                                                          {"actionKind", "agent_result"},
                                                          {"title", "Pulled"},
                                                          {"artifactTitle", "Answer"},
                                                          {"runnerBridgeCanExecute", false}});
  EXPECT_EQ(remembered["edges"].size(), 4u);
  EXPECT_EQ(remembered["artifact"]["runner_bridge_can_execute"], false);
  const json followup = ok("workitem_create_followup",
                           {{"startupId", "acme"}, {"parentWorkItemId", id}, {"title", "Next"}});
  EXPECT_EQ(followup["followup"]["source"]["external_id"], id);
  const json context = ok("workitem_context", {{"startupId", "acme"}, {"workItemId", id}, {"limit", 100}});
  EXPECT_EQ(context["status"], "remembered");
  EXPECT_LE(context["facts"].size(), 30u);
  EXPECT_GE(context["facts"].size(), 3u);
  EXPECT_TRUE(invoke("workitem_context", {{"startupId", "acme"}, {"workItemId", id}, {"limit", 1.5}})
                  .contains("err"));

  const json pack = json::parse(R"({"id":"p1","title":"Pack","version":1,
    "domains":[{"value":"d","label":"D","cluster":"c","risk":"low","draftHint":"h","approvedCopyStarter":"s"}],
    "sources":[{"value":"s","label":"S"}],
    "actions":[{"value":"a","label":"A","kind":"run_tests","requiresApproval":false,"risk":"low",
                "title":"T","body":"B","artifactTitleSuffix":"x"}]})");
  EXPECT_EQ(ok("work_pack_save", {{"pack", pack}}), pack);
  EXPECT_EQ(ok("work_packs_list"), json::array({pack}));
  EXPECT_EQ(ok("work_pack_bindings_set", {{"startupId", "acme"}, {"packIds", {"p1", "builtin", "p1"}}}),
            (json{"p1", "builtin"}));
  EXPECT_EQ(ok("work_pack_bindings_get", {{"startupId", "acme"}}), (json{"p1", "builtin"}));
  EXPECT_EQ(invoke("work_pack_delete", {{"id", "p1"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("work_pack_delete", {{"id", ".p1"}}), (json{{"err", "pack id cannot start with dot"}}));
  EXPECT_EQ(ok("work_packs_list"), json::array());

  const json report = ok("weekly_report", {{"startupId", "acme"}, {"sinceDays", 0}});
  EXPECT_EQ(report["total"], 5);  // the item, the action and its artifact, the follow-up and its action
  EXPECT_TRUE(invoke("weekly_report", {{"startupId", "acme"}, {"sinceDays", 1.5}}).contains("err"));

  EXPECT_EQ(ok("upsert_customer", {{"startupId", "acme"}, {"sender", "Jane <Jane@X.io>"}}),
            (json{{"email", "jane@x.io"}, {"node_id", "acme/customer/jane-x-io"}}));
  EXPECT_EQ(invoke("upsert_customer", {{"startupId", "acme"}, {"sender", "Jane"}}),
            (json{{"err", "no parseable email in sender"}}));
}

}  // namespace
}  // namespace work_e2e_test
