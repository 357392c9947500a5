// The cloud commands through the real program's headless shell: `plorin-cloud-test` (the
// program with its cloud settings from the environment) against the hosted-database stand-in,
// and, with the switch off or in the ordinary `plorin`, the proof that nothing is sent at all.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cloud_standin.hpp"
#include "support/ipc_call.hpp"
#include "support/plorin_process.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_home.hpp"

namespace cloud_program_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::CloudStandin;
using test_support::invoke;
using test_support::invoke_ok;
using test_support::PlorinProcess;

// Runs the program as a child process, sends it commands through invoke and compares the JSON
// replies, which hold either an ok or an err member. With the cloud on, the steps depend on their
// order: sign in, create a workspace, use its id as service_id for the rows, then sign out. With
// the cloud off, the same kind of commands must fail while a recording server counts what reaches
// it.
constexpr const char* kEmail = "founder@example.com";
constexpr const char* kPassword = "a long pass phrase 42";

// Looks in the folder that holds PLORIN_STAND_IN, so both executables must be built into the same
// directory.
std::string cloud_test_binary() {
  return (fs::path(PLORIN_STAND_IN).parent_path() / "plorin-cloud-test").string();
}

// Every file the program wrote under its home (its logs among them), concatenated.
std::string everything_written(const fs::path& home) {
  std::string all;
  // A missing home makes the iterator throw instead of giving an empty string, so a search for
  // secrets can't pass just because there was nothing to read.
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.is_regular_file()) all += test_support::read_file(e.path());
  return all;
}

TEST(CloudProgram, SwitchedOnTheCommandsReachTheDatabase) {
  CloudStandin cloud({{kEmail, kPassword, "user-1"}});
  PlorinProcess plorin(cloud_test_binary(), {},
                       {{"PLORIN_TEST_CLOUD_SYNC", "1"},
                        {"PLORIN_TEST_CLOUD_URL", cloud.url() + "/"},
                        {"PLORIN_TEST_CLOUD_KEY", cloud.key()},
                        {"PLORIN_TEST_OWNER_EMAILS", "Founder@Example.com, other@example.com"},
                        {"PLORIN_TEST_WEB_APP_URL", "https://web.example.com"},
                        {"VESKEL_LOG", "debug"}});
  ASSERT_FALSE(plorin.url().empty()) << plorin.first_line();
  std::vector<std::string> replies;
  // Stores the reply before checking it, so failed replies are searched for secrets too. A wrong
  // reply yields null, which is also the proper answer of commands such as cloud_sign_out; the
  // EXPECT_TRUE is what tells the two apart.
  const auto ok = [&](const std::string& cmd, const json& args = json::object()) {
    json r = invoke(plorin, cmd, args);
    replies.push_back(r.dump());
    EXPECT_TRUE(r.is_object() && r.contains("ok")) << cmd << ": " << r.dump();
    return r.is_object() && r.contains("ok") ? r["ok"] : json();
  };
  // The mirror of ok: a reply without err fails the test and yields an empty string, so the
  // comparison at the call fails as well.
  const auto err = [&](const std::string& cmd, const json& args = json::object()) {
    json r = invoke(plorin, cmd, args);
    replies.push_back(r.dump());
    EXPECT_TRUE(r.is_object() && r.contains("err")) << cmd << ": " << r.dump();
    return r.is_object() && r.contains("err") ? r["err"].get<std::string>() : std::string();
  };

  EXPECT_EQ(ok("cloud_config"), (json{{"enabled", true},
                                      {"ownerEmails", {"founder@example.com", "other@example.com"}},
                                      {"webAppUrl", "https://web.example.com"}}));
  EXPECT_EQ(ok("cloud_session"), (json{{"user", nullptr}}));
  EXPECT_EQ(err("cloud_sign_in", {{"email", kEmail}, {"password", "wrong"}}), "cloud: Invalid login credentials");
  // A missing argument is reported as a fault of the command's arguments, without the "cloud: "
  // prefix that the rejected login above carries.
  EXPECT_EQ(err("cloud_sign_in", {{"email", kEmail}}), "invalid args `password` for command `cloud_sign_in`: "
                                                       "command cloud_sign_in missing required key password");
  EXPECT_EQ(ok("cloud_sign_in", {{"email", kEmail}, {"password", kPassword}}),
            (json{{"user", {{"id", "user-1"}, {"email", kEmail}}}}));
  EXPECT_EQ(ok("cloud_session"), (json{{"user", {{"id", "user-1"}, {"email", kEmail}}}}));
  // Read while the session is open, since tokens() returns live tokens only. Access comes before
  // refresh, and one sign-in should leave one of each.
  const auto tokens = cloud.tokens(kEmail);
  // Must stop the test on failure, because tokens[0] and tokens[1] are indexed in the secret
  // search at the end.
  ASSERT_EQ(tokens.size(), 2u);

  const json ws = ok("cloud_rpc", {{"name", "create_workspace"},
                                   {"args", {{"p_entity_name", "Me"}, {"p_service_name", "Acme"}, {"p_emoji", "🏠"}}}});
  // The row commands below all need this id, so there is no point in going on without it.
  ASSERT_TRUE(ws.is_object() && ws.contains("id")) << ws.dump();
  const std::string sid = ws["id"];
  EXPECT_EQ(ok("cloud_upsert", {{"table", "records"},
                                {"rows", json::array({{{"id", "acme/1"}, {"service_id", sid}, {"title", "t"}, {"ts", 1}}})},
                                {"onConflict", "id"},
                                {"ignoreDuplicates", true}}),
            nullptr);
  EXPECT_EQ(ok("cloud_insert", {{"table", "needs_you"},
                                {"rows", json::array({{{"service_id", sid}, {"pane_label", "p"}, {"reason", "r"},
                                                       {"waiting_since_ms", 3}}})}}),
            nullptr);
  // The upsert gave neither domain nor kind, so both come back as null. The expected text is built
  // around sid because the id is only known at run time.
  EXPECT_EQ(ok("cloud_select", {{"table", "records"}, {"eq", {{"service_id", sid}}}, {"order", "ts.asc"}, {"limit", 5}}),
            json::parse(R"([{"domain":null,"id":"acme/1","kind":null,"service_id":")" + sid + R"(","title":"t","ts":1}])"));
  // The services row to update came from create_workspace; the test never inserts one itself.
  // Unlike insert, upsert and delete, which answer null, an update answers with the changed rows.
  const json claimed = ok("cloud_update", {{"table", "services"}, {"eq", {{"id", sid}}},
                                           {"values", {{"local_startup_id", "acme"}}}});
  ASSERT_TRUE(claimed.is_array() && claimed.size() == 1) << claimed.dump();
  EXPECT_EQ(ok("cloud_delete", {{"table", "needs_you"}, {"eq", {{"service_id", sid}}}}), nullptr);
  // Asks the database directly, so the delete and the update are proved by the stored rows and not
  // just by the program's own replies.
  EXPECT_EQ(cloud.rows("SELECT count(*)::int AS n FROM needs_you")[0]["n"], 0);
  EXPECT_EQ(cloud.rows("SELECT local_startup_id FROM services")[0]["local_startup_id"], "acme");
  EXPECT_EQ(err("cloud_select", {{"table", "entities"}}), "cloud: not allowed: table entities");
  // An empty eq object counts as no filter and is refused, where a delete without conditions would
  // otherwise cover the whole table.
  EXPECT_EQ(err("cloud_delete", {{"table", "needs_you"}, {"eq", json::object()}}),
            "cloud: not allowed: delete without a filter");

  EXPECT_EQ(ok("cloud_sign_out"), nullptr);
  EXPECT_EQ(ok("cloud_session"), (json{{"user", nullptr}}));
  EXPECT_EQ(err("cloud_select", {{"table", "records"}}), "cloud: not signed in");
  // The program has to end before its files are read, so that what it writes while shutting down
  // is searched too.
  EXPECT_EQ(plorin.stop(), 0);

  // No reply, log line or file of the program holds a token or the password. (No Secret Service
  // runs here, so the session lived in the program's memory.)
  const std::string written = everything_written(plorin.home());
  // Guards the searches below: if no log had been captured, they would find no secret and pass
  // without proving anything.
  EXPECT_NE(written.find("cloud_client"), std::string::npos) << "the requests were logged";
  for (const auto& secret : {tokens[0], tokens[1], std::string(kPassword)}) {
    EXPECT_EQ(written.find(secret), std::string::npos);
    for (const auto& reply : replies) EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
  }
}


TEST(CloudProgram, SwitchedOffNothingIsSentEvenWithUrlAndKeySet) {
  test_support::StandInServer server;  // answers 404 to all, and records it
  struct Case {
    const char* label;
    std::string binary;
    const char* sync;
    // True for the test program even with the switch off: the owner list is still read from the
    // environment while enabled stays false.
    bool lists_owner;  // cloud_config lists the variables' owner
  } cases[] = {
      {"the test program, switch off", cloud_test_binary(), "0", true},
      // The shipped build reads no test variables (this tree is built with the cloud off).
      {"the ordinary program", PLORIN_BINARY, "1", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh process but shares the server, so its request count runs across both
    // cases and must still be zero after the second.
    PlorinProcess plorin(c.binary, {},
                         {{"PLORIN_TEST_CLOUD_SYNC", c.sync},
                          {"PLORIN_TEST_CLOUD_URL", server.url()},
                          {"PLORIN_TEST_CLOUD_KEY", "k"},
                          {"PLORIN_TEST_OWNER_EMAILS", "owner@example.com"}});
    ASSERT_FALSE(plorin.url().empty()) << c.label << ": " << plorin.first_line();
    const json config = invoke_ok(plorin, "cloud_config");
    EXPECT_EQ(config["enabled"], false) << c.label;
    const auto& owners = config["ownerEmails"];
    EXPECT_EQ(std::find(owners.begin(), owners.end(), json("owner@example.com")) != owners.end(), c.lists_owner)
        << c.label << ": " << config.dump();
    // The upsert has no rows and the rpc no args, yet both get the same answer as the complete
    // commands. Even cloud_session and cloud_sign_out fail here, where the enabled program answers
    // with a null user or null.
    for (const auto& [cmd, args] : std::initializer_list<std::pair<const char*, json>>{
             {"cloud_session", json::object()},
             {"cloud_sign_in", {{"email", kEmail}, {"password", kPassword}}},
             {"cloud_select", {{"table", "records"}}},
             {"cloud_upsert", {{"table", "records"}, {"rows", json::array()}, {"onConflict", "id"}}},
             {"cloud_rpc", {{"name", "create_workspace"}}},
             {"cloud_sign_out", json::object()}}) {
      const json r = invoke(plorin, cmd, args);
      EXPECT_EQ(r, (json{{"err", "cloud: not configured"}})) << c.label << " " << cmd;
    }
    EXPECT_EQ(plorin.stop(), 0);
    // Counted after the stop, so a request sent during shutdown would show up as well.
    EXPECT_EQ(server.requests().size(), 0u) << c.label;
  }
}

}  // namespace
}  // namespace cloud_program_test
