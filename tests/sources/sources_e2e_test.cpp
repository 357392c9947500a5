// The source, rule, vault and reply-memory commands through the real headless program.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/temp_home.hpp"

namespace sources_e2e_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFixtures = fs::path(PLORIN_TEST_SOURCE_DIR) / "fixtures" / "sources";

class SourcesEndToEnd : public ::testing::Test {
 protected:
  test_support::TempDir work;
  // No Secret Service reachable: the keychain's own errors, never a fallback file.
  test_support::PlorinProcess plorin{
      PLORIN_BINARY, {},
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (work.path() / "no-bus").string()},
       {"VESKEL_CONNECTOR_FIXTURE", (kFixtures / "mixed_items.json").string()},
       {"GMAIL_ADDRESS", ""}, {"GMAIL_APP_PASSWORD", ""}}};

  json invoke(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke(plorin, cmd, args, 60);
  }
  json ok(const std::string& cmd, const json& args = json::object()) {
    return test_support::invoke_ok(plorin, cmd, args);
  }
};

TEST_F(SourcesEndToEnd, EverySourceCommandAnswers) {
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();

  // Connections.
  EXPECT_EQ(ok("connections_list"), json::array());
  EXPECT_EQ(ok("connector_account"), nullptr);
  EXPECT_EQ(ok("connection_add", {{"kind", "gmail"}, {"id", "me@x.example"}, {"company", "acme"}}), nullptr);
  EXPECT_EQ(ok("connection_add", {{"kind", "email"}, {"id", "x"}, {"company", "acme"}}), nullptr);
  EXPECT_EQ(ok("connector_account"), "me@x.example");
  EXPECT_EQ(ok("connections_list").size(), 2u);
  EXPECT_EQ(invoke("connection_add", {{"kind", "gmail"}, {"id", "a"}, {"company", " "}}),
            (json{{"err", "kind/id/company is empty"}}));
  EXPECT_NE(invoke("connection_add", {{"kind", "gmail"}})["err"].get<std::string>().find("missing required key id"),
            std::string::npos);

  // Items into the graph, then the scopes.
  EXPECT_EQ(ok("connector_sync", {{"startupId", "acme"}, {"source", "env"}}), (json{{"added", 2}}));
  EXPECT_EQ(ok("connector_sync", {{"startupId", "acme"},
                                  {"source", "file:" + (kFixtures / "support_messages.json").string()}}),
            (json{{"added", 3}}));
  EXPECT_EQ(ok("connector_sync", {{"startupId", "beta"}, {"source", "dev"}}), (json{{"added", 3}}));
  EXPECT_EQ(invoke("connector_sync", {{"startupId", "acme"}, {"source", "imap"}}),
            (json{{"err", "no Gmail app-password — paste it in the Connect panel (or set GMAIL_APP_PASSWORD)"}}));
  EXPECT_EQ(ok("list_scopes"), (json{{{"count", 5}, {"id", "acme"}}, {{"count", 3}, {"id", "beta"}}}));
  // Neither connection can be fetched in this build (no password, an unknown kind): nothing
  // added and no error.
  EXPECT_EQ(ok("sync_now"), (json{{"added", 0}, {"scopes", json::array()}}));
  // One connection on demand answers its own failure, and the credential check says what it
  // looked for, found only once the credentials file holds it (the vault has no service here).
  EXPECT_EQ(invoke("connector_sync", {{"startupId", "acme"}, {"source", "gmail"}, {"id", "me@x.example"}}),
            (json{{"err", "no credential for me@x.example (store its app-password in the vault)"}}));
  EXPECT_EQ(ok("connector_credential", {{"kind", "gmail"}}), (json{{"found", false}, {"name", "GMAIL_APP_PASSWORD"}}));
  EXPECT_EQ(ok("connector_credential", {{"kind", "calendar"}}), (json{{"found", false}, {"name", nullptr}}));
  fs::create_directories(plorin.home() / ".secrets");
  std::ofstream(plorin.home() / ".secrets" / "api-keys.env") << "GMAIL_APP_PASSWORD=\"abcd efgh\"\n";
  EXPECT_EQ(ok("connector_credential", {{"kind", "gmail"}}), (json{{"found", true}, {"name", "GMAIL_APP_PASSWORD"}}));
  EXPECT_EQ(ok("connector_credential", {{"kind", "slack"}}), (json{{"found", false}, {"name", "SLACK_BOT_TOKEN"}}));
  EXPECT_EQ(ok("connection_remove", {{"kind", "email"}, {"id", "x"}}), nullptr);
  EXPECT_EQ(ok("connections_list").size(), 1u);

  // Rules.
  const json rule = ok("rule_set", {{"startupId", "acme"}, {"senderPattern", " @customer.example "},
                                    {"targetDomain", "sales"}});
  EXPECT_EQ(rule["status"], "active");
  ASSERT_EQ(ok("list_rules").size(), 1u);
  EXPECT_EQ(ok("list_rules")[0]["match_value"], "@customer.example");
  EXPECT_EQ(ok("rule_delete", {{"startupId", "acme"}, {"ruleId", rule["rule_id"]}}), (json{{"disabled", true}}));
  EXPECT_EQ(ok("list_rules"), json::array());

  // Reply memory.
  const json draft = ok("remember_reply_draft", {{"startupId", "acme"}, {"sourceNodeId", "acme/x/1"},
                                                 {"intent", "refund"}, {"subject", "Re: refund"},
                                                 {"to", "dana@customer.example"}, {"body", "We refunded you."}});
  ASSERT_TRUE(draft.contains("node_id"));
  EXPECT_TRUE(ok("remember_reply_approval", {{"startupId", "acme"}, {"draftNodeId", draft["node_id"]},
                                             {"approvalReceiptId", "approval-1"}, {"to", "dana@customer.example"},
                                             {"subject", "Re: refund"}})
                  .contains("node_id"));
  EXPECT_TRUE(ok("remember_reply_correction", {{"startupId", "acme"}, {"intent", "refund"},
                                               {"aiDraft", "We refunded you."}, {"finalBody", "We refunded you!"}})
                  .contains("node_id"));
  EXPECT_EQ(invoke("remember_reply_correction", {{"startupId", "acme"}, {"intent", "i"}, {"aiDraft", "d"},
                                                 {"finalBody", " "}}),
            (json{{"err", "startup_id and final_body are required"}}));
  EXPECT_EQ(ok("list_scopes")[0], (json{{"count", 10}, {"id", "acme"}}));

  // The vault without a Secret Service.
  EXPECT_EQ(invoke("vault_set", {{"name", "bad/name"}, {"value", "v"}}),
            (json{{"err", "key name may only contain [A-Za-z0-9_.-]"}}));
  const json set = invoke("vault_set", {{"name", "GITHUB_TOKEN"}, {"value", "ghp_e2e_secret"}});
  ASSERT_TRUE(set.contains("err")) << set.dump();
  EXPECT_TRUE(set["err"].get<std::string>().starts_with("keychain write failed: ")) << set.dump();
  EXPECT_EQ(set.dump().find("ghp_e2e_secret"), std::string::npos);
  EXPECT_EQ(ok("vault_manifest"), json::array());
  EXPECT_TRUE(invoke("vault_delete", {{"name", "GITHUB_TOKEN"}})["err"].get<std::string>().starts_with(
      "keychain delete failed: "));
  EXPECT_FALSE(fs::exists(plorin.home() / ".local/share/VeskelAI/vault-manifest.json"));
}

}  // namespace
}  // namespace sources_e2e_test
